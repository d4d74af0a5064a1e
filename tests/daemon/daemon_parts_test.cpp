// kestrumd's parts that need no board and no broker, under the sanitizers: the configuration
// file and its bad lines, the command line, the broker's address, the topics it receives, the
// payloads of a set (a port's in the very notations of kestrum-cli), and Home Assistant's
// discovery payloads.
#include "daemon_config.h"
#include "ha_discovery.h"
#include "mqtt_topics.h"

#include <cjson/cJSON.h>
#include <ini.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Settings, AFileGivesEverySetting)
{
    // Each value has a twist for the reader. Boards may be parted by commas, blanks or both. A ';'
    // after a blank starts a comment, so interval reads 250, while the ';' inside the password has
    // no blank before it and stays. The brackets of [::1]:1884 are taken off, and the port after
    // them goes to a field of its own. The name prefix stands in two sections and must end up in
    // two different fields.
    const char *text =
        "; the bench's daemon\n"
        "[daemon]\n"
        "id = bench-3\n"
        "boards = 0001, usb-1-1.2  AB%2Fx\n"
        "interval = 250   ; ms\n"
        "rescan = 500\n"
        "verbose = yes\n"
        "\n"
        "[mqtt]\n"
        "broker = [::1]:1884\n"
        "username = kestrum\n"
        "password = se;cret\n"
        "prefix = lab/kestrum\n"
        "keepalive = 60\n"
        "[homeassistant]\n"
        "discovery = off\n"
        "prefix = ha\n"
        "[board 0001]\n"
        "label = Bench relays\n";
    DaemonSettings settings;
    std::string error;
    ASSERT_TRUE(read_settings_text(text, "k.conf", settings, error)) << error;
    EXPECT_EQ(settings.id, "bench-3");
    EXPECT_EQ(settings.boards, (std::vector<std::string>{"0001", "usb-1-1.2", "AB%2Fx"}));
    EXPECT_EQ(settings.interval_ms, 250u);
    EXPECT_EQ(settings.rescan_ms, 500u);
    EXPECT_TRUE(settings.verbose);
    EXPECT_EQ(settings.host, "::1");
    EXPECT_EQ(settings.port, 1884);
    EXPECT_EQ(settings.username, "kestrum");
    EXPECT_EQ(settings.password, "se;cret");
    // The file gives the prefix without a slash at its end and the settings hold it with one,
    // because the topic builders put "board/..." straight after it. The discovery prefix is
    // treated alike: "ha" becomes "ha/".
    EXPECT_EQ(settings.prefix, "lab/kestrum/");
    EXPECT_EQ(settings.keepalive_s, 60u);
    EXPECT_FALSE(settings.discovery);
    EXPECT_EQ(settings.discovery_prefix, "ha/");
    ASSERT_EQ(settings.board_settings.size(), 1u);
    EXPECT_EQ(settings.board_settings[0].name, "0001");
    EXPECT_EQ(settings.board_settings[0].label, "Bench relays");
    // Reading judges the file, and this second step judges the settings as a whole. With an empty
    // command line it must still accept them: the password, for one, is good here only because a
    // username stands beside it.
    EXPECT_TRUE(apply_command_line(CommandLine(), settings, error)) << error;
}

TEST(Settings, NothingGivenIsEveryBoardOnTheLocalBroker)
{
    // An empty text is a good file, so the values checked below are the defaults plus what
    // apply_command_line fills in for an ID that nobody gave.
    DaemonSettings settings;
    std::string error;
    ASSERT_TRUE(read_settings_text("", "empty", settings, error)) << error;
    ASSERT_TRUE(apply_command_line(CommandLine(), settings, error)) << error;
    EXPECT_TRUE(settings.boards.empty());
    EXPECT_EQ(settings.host, "localhost");
    EXPECT_EQ(settings.port, MQTT_PORT);
    EXPECT_EQ(settings.interval_ms, 100u);
    EXPECT_EQ(settings.prefix, "kestrum/");
    EXPECT_TRUE(settings.discovery);
    EXPECT_EQ(settings.discovery_prefix, "homeassistant/");
    EXPECT_EQ(settings.id, host_id());
    // The ID made from the host's name goes into the daemon's topics, so it must pass the same
    // check on its characters as a board's name.
    EXPECT_TRUE(is_board_name(settings.id)) << settings.id;
    // The client ID of a daemon named by its host holds a part of the machine's ID, which a
    // cloned system does not share; an ID given is the client ID's alone.
    EXPECT_EQ(settings.client_id, "kestrumd-" + host_id() +
                                      (machine_part().empty() ? "" : "-" + machine_part()));
    // The same settings are applied a second time, now with an ID given. The client ID must be
    // built anew from it; a value kept from the first call would still show the host's ID.
    CommandLine named;
    named.id = "bench-a";
    ASSERT_TRUE(apply_command_line(named, settings, error)) << error;
    EXPECT_EQ(settings.client_id, "kestrumd-bench-a");
}

// The sample file that ships says what the defaults are, and is a good file.
TEST(Settings, TheSampleFileIsGoodAndHoldsTheDefaults)
{
    DaemonSettings settings;
    std::string error;
    ASSERT_TRUE(read_settings_file(KESTRUMD_SAMPLE_CONFIG, true, settings, error)) << error;
    // An untouched DaemonSettings is the measure here, so a default changed in the code without
    // the sample file, or the other way round, fails this test.
    const DaemonSettings defaults;
    EXPECT_EQ(settings.boards, defaults.boards);
    EXPECT_EQ(settings.interval_ms, defaults.interval_ms);
    EXPECT_EQ(settings.host, defaults.host);
    EXPECT_EQ(settings.discovery, defaults.discovery);
    // With every setting but the files' and the label's taken in, it is still good.
    std::string text;
    FILE *file = fopen(KESTRUMD_SAMPLE_CONFIG, "r");
    ASSERT_NE(file, nullptr);
    // fgets leaves the newline at the end of each line, so the text put together below keeps the
    // file's line breaks and its line numbers. A line of more than 255 characters would arrive in
    // pieces, each judged on its own.
    for (char line[256]; fgets(line, sizeof line, file);) {
        // ";key = value" and ";[board NAME]" are settings; the rest is prose.
        const std::string kept = line;
        // The key must run from just after the ';' up to the first " = " in nothing but small
        // letters and underscores. In ";interval = 100" both searches stop at 9, so it is a
        // setting; in "; a word = x" the blank at 1 ends the key at once, so it is prose. A key
        // with digits or dots, such as ";j1.3.name = x", does not match either and stays a
        // comment.
        const size_t key_end = kept.find(" = ");
        const bool setting =
            kept.compare(0, 7, ";[board") == 0 ||
            (kept[0] == ';' && key_end != std::string::npos &&
             kept.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", 1) == key_end);
        // Lines that name a file stay commented out, because reading such a setting opens the
        // file, and a path in the sample need not exist on the machine that runs the test.
        const bool names_a_file = kept.find("_file") != std::string::npos ||
                                  kept.find("ca_path") != std::string::npos ||
                                  kept.compare(0, 9, ";username") == 0;
        // Dropping the first character takes off the ';' and makes the line a live setting. Prose
        // and the lines held back go in unchanged, still as comments.
        text += setting && !names_a_file ? kept.substr(1) : kept;
    }
    fclose(file);
    // The settings already filled by the first read are used again. This read starts them afresh,
    // so what follows comes from the uncommented text.
    ASSERT_TRUE(read_settings_text(text, "uncommented", settings, error)) << error << "\n" << text;
    EXPECT_EQ(settings.id, "bench-1");
    EXPECT_EQ(settings.rescan_ms, 1000u);
    EXPECT_EQ(settings.keepalive_s, 30u);
    ASSERT_EQ(settings.board_settings.size(), 1u);
    EXPECT_EQ(settings.board_settings[0].label, "Test rig relays");
}

// The error names the first bad line, whichever of inih and the values found it.
TEST(Settings, ABadFileIsRefusedWithItsLine)
{
    // The number in each error counts from 1 and includes blank lines and headers. Where several
    // lines are at odds, the last one involved is named: with j1.0.power_on on 2, the interlock on
    // 3 and j1.1.power_on on 4 the error is on 4, and without that last line it is on 3. A line's
    // key takes one digit, so j1.8 is a line out of range, but j1.10 is no known setting at all.
    // The longest line is INI_MAX_LINE - 2, as inih's buffer also holds the newline and the NUL.
    const struct {
        std::string text, error;
    } cases[] = {
        {"[daemon]\ninterval = fast\n", "2: interval is milliseconds, 0 to 3600000"},
        {"[daemon]\ninterval = -1\n", "2: interval is milliseconds, 0 to 3600000"},
        {"[daemon]\ninterval = 3600001\n", "2: interval is milliseconds, 0 to 3600000"},
        {"[daemon]\nintervall = 5\n", "2: [daemon] has no setting 'intervall'"},
        {"interval = 5\n", "1: interval comes before any [section]"},
        {"[daemon]\n\n[nosuch]\nx = 1\n", "4: there is no section [nosuch]"},
        {"[daemon]\nboards = a/b\n", "2: 'a/b' can't be a board's name"},
        {"[daemon]\nboards = ,\n", "2: boards names no board (give names, or all)"},
        {"[daemon]\nthis is no setting\n", "2: not a [section] or a KEY = VALUE line"},
        {"[daemon]\nverbose = yes\n[daemon\n", "3: not a [section] or a KEY = VALUE line"},
        {"[daemon]\nnonsense\ninterval = 5\nfoo = 1\n", "2: not a [section] or a KEY = VALUE line"},
        {"[daemon]\ninterval = 5\nfoo = 1\nnonsense\n", "3: [daemon] has no setting 'foo'"},
        {"[daemon]\ninterval = 5\ninterval = 6\n", "3: interval is given twice in [daemon]"},
        {"[daemon]\nid = a%20b\n", "2: 'a%20b' can't be an id (letters, digits, '-', '_' and '.')"},
        {"[daemon]\nrescan = 10\n", "2: rescan is milliseconds, 100 to 60000"},
        {"[daemon]\nverbose = maybe\n", "2: verbose is true or false"},
        {"[daemon]\nboards = " + std::string(INI_MAX_LINE, 'x') + "\n",
         "2: too long a line (at most " + std::to_string(INI_MAX_LINE - 2) + " characters)"},
        {"[mqtt]\nbroker = host:99999\n", "2: 'host:99999' is not HOST or HOST:PORT"},
        {"[mqtt]\nbroker = ::1\n", "2: '::1' is not HOST or HOST:PORT"},
        {"[mqtt]\npassword = a\npassword_file = /etc/hostname\n",
         "3: password and password_file: give one of them"},
        {"[mqtt]\npassword_file = /no/such/file\n",
         "2: can't read the password file /no/such/file: No such file or directory"},
        {"[mqtt]\nca_file = /no/such/file\n", "2: can't read /no/such/file: No such file or directory"},
        {"[mqtt]\nprefix = a/+/b\n", "2: prefix is a topic prefix without '+' or '#'"},
        {"[mqtt]\nkeepalive = 1\n", "2: keepalive is seconds, 5 to 3600"},
        {"[mqtt]\nwill = 1\n", "2: [mqtt] has no setting 'will'"},
        {"[homeassistant]\ndiscovery = maybe\n", "2: discovery is true or false"},
        {"[homeassistant]\nprefix = #\n", "2: prefix is a topic prefix without '+' or '#'"},
        {"[board a/b]\nlabel = x\n", "2: 'a/b' can't be a board's name"},
        {"[board 0001]\ncolour = red\n", "2: [board] has no setting 'colour'"},
        {"[mqtt]\nsafe_after = 0\n", "2: safe_after is seconds, 1 to 86400"},
        {"[mqtt]\nsafe_after = 86401\n", "2: safe_after is seconds, 1 to 86400"},
        {"[modbus]\nwatchdog = soon\n", "2: watchdog is seconds, 1 to 86400"},
        {"[board 0001]\nj1.8.name = x\n", "2: j1.8 is no line: J1 has lines 0 to 7, J2 0 to 3"},
        {"[board 0001]\nj2.4.safe = on\n", "2: j2.4 is no line: J1 has lines 0 to 7, J2 0 to 3"},
        {"[board 0001]\nj3.0.name = x\n", "2: [board] has no setting 'j3.0.name'"},
        {"[board 0001]\nj1.10.name = x\n", "2: [board] has no setting 'j1.10.name'"},
        {"[board 0001]\nj1.3 = on\n", "2: [board] has no setting 'j1.3'"},
        {"[board 0001]\nj1.3.colour = red\n",
         "2: [board] has no setting 'j1.3.colour' (a line has name, invert, power_on, safe, "
         "pulse_ms and debounce)"},
        {"[board 0001]\nj1.3.debounce = 101\n", "2: j1.3.debounce is polls, 0 to 100"},
        {"[board 0001]\ninterval = soon\n", "2: interval is milliseconds, 0 to 3600000"},
        {"[daemon]\ncounter_file = counters\n", "2: counter_file is an absolute path"},
        {"[board 0001]\nj1.3.pulse_ms = 0\n", "2: j1.3.pulse_ms is milliseconds, 1 to 3600000"},
        {"[board 0001]\nj1.3.pulse_ms = 3600001\n", "2: j1.3.pulse_ms is milliseconds, 1 to 3600000"},
        {"[board 0001]\nj1.3.pulse_ms = 1s\n", "2: j1.3.pulse_ms is milliseconds, 1 to 3600000"},
        {"[board 0001]\ninterlock = j1.0\n", "2: interlock: a group of one line (j1.0); a group "
         "is two lines or more, groups separated by commas"},
        {"[board 0001]\ninterlock = j1.0 j1.1,\n", "2: interlock: a group of no line; a group is two lines or "
         "more, groups separated by commas"},
        {"[board 0001]\ninterlock = j1.0 j1.8\n", "2: interlock: 'j1.8' is no line (j1.0 to "
         "j1.7, j2.0 to j2.3)"},
        {"[board 0001]\ninterlock = j1.0 pump\n", "2: interlock: 'pump' is no line (j1.0 to j1.7, j2.0 to "
         "j2.3)"},
        {"[board 0001]\ninterlock = j1.0 j1.1, j1.1 j1.2\n", "2: interlock: j1.1 is given twice "
         "(a line is in one group at most)"},
        {"[board 0001]\ninterlock = j1.0 J1.0\n", "2: interlock: j1.0 is given twice (a line is in one group "
         "at most)"},
        {"[board 0001]\ninterlock_dead_time = 60001\n", "2: interlock_dead_time is milliseconds, "
         "0 to 60000"},
        {"[board 0001]\ninterlock_dead_time = 50\nlabel = x\n", "2: interlock_dead_time without "
         "an interlock in [board 0001]"},
        {"[board 0001]\nj1.0.power_on = on\ninterlock = j1.0 j1.1\nj1.1.power_on = on\n",
         "4: j1.0.power_on is on, and j1.1 of its interlock is not power_on = off: two lines of "
         "the group could be ON"},
        {"[board 0001]\nj1.0.power_on = on\ninterlock = j1.0 j1.1\n",
         "3: j1.0.power_on is on, and j1.1 of its interlock is not power_on = off: two lines of "
         "the group could be ON"},
        {"[board 0001]\ninterlock = j1.0 j2.1 j1.1\nj2.1.safe = on\nj1.0.safe = off\n"
         "j1.1.safe = keep\n",
         "5: j2.1.safe is on, and j1.1 of its interlock is not safe = off: two lines of the "
         "group could be ON"},
        {"[board 0001]\nj1.3.name =\n", "2: j1.3.name is empty (give the line's name, or no name)"},
        {"[board 0001]\nj1.3.invert = inverted\n", "2: j1.3.invert is true or false"},
        {"[board 0001]\nj1.3.power_on = keep\n", "2: j1.3.power_on is on or off"},
        {"[board 0001]\nj1.3.safe = 1\n", "2: j1.3.safe is on, off or keep"},
        {"[board 0001]\nj1.3.safe = on\nJ1.3.safe = off\n", "3: j1.3.safe is given twice in [board 0001]"},
    };
    // Each case gets fresh settings and a fresh error, so no message can be left over from the
    // case before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        DaemonSettings settings;
        std::string error;
        EXPECT_FALSE(read_settings_text(c.text, "k.conf", settings, error));
        // The whole message is compared, not just its start, so any change of wording in the
        // reader has to be made in this table too. The name in front is the one passed to
        // read_settings_text.
        EXPECT_EQ(error, "k.conf:" + c.error);
    }
}

// A line's settings: kept per port as bits, levels ON after inversion; a name as given.
TEST(Settings, ALinesSettings)
{
    // Small and capital J, and on or OFF in any case, are mixed on purpose: they must give the
    // same bits. The name holds quotes, a slash and blanks, and must come through without being
    // unquoted or cut.
    const char *text =
        "[mqtt]\nsafe_after = 30\n[modbus]\nwatchdog = 5\n"
        "[board 0001]\n"
        "j1.0.name = Pump \"north\" / 2\n"
        "J1.1.invert = yes\n"
        "j1.1.power_on = on\n"
        "j1.2.power_on = OFF\n"
        "j1.1.safe = on\n"
        "j1.7.safe = off\n"
        "j1.6.safe = keep\n"
        "j2.3.invert = true\n"
        "j2.3.safe = on\n"
        "j2.0.invert = false\n"
        "j1.3.pulse_ms = 500\n"
        "j2.2.pulse_ms = 3600000\n";
    DaemonSettings settings;
    std::string error;
    ASSERT_TRUE(read_settings_text(text, "k.conf", settings, error)) << error;
    EXPECT_EQ(settings.safe_after_s, 30u);
    EXPECT_EQ(settings.modbus_watchdog_s, 5u);
    ASSERT_EQ(settings.board_settings.size(), 1u);
    // This reference and the one to its lines point into settings.board_settings, which the next
    // read replaces. They must not be used after it; the later parts of the test take the board
    // anew for that reason.
    const BoardSetting &board = settings.board_settings[0];
    EXPECT_EQ(board.line_names[0][0], "Pump \"north\" / 2");
    EXPECT_EQ(board.line_names[0][1], "");
    const BoardLines &lines = board.lines;
    const struct {
        const char *what;
        uint8_t got, expected;
    } bytes[] = {
        {"J1 invert", lines.invert[0], 0x02},      {"J2 invert", lines.invert[1], 0x08},
        {"J1 power-on", lines.power_on_mask[0], 0x06}, {"J1 power-on ON", lines.power_on[0], 0x02},
        {"J2 power-on", lines.power_on_mask[1], 0x00}, {"J1 safe", lines.safe_mask[0], 0x82},
        {"J1 safe ON", lines.safe[0], 0x02},       {"J2 safe", lines.safe_mask[1], 0x08},
        {"J2 safe ON", lines.safe[1], 0x08},
    };
    for (const auto &byte : bytes)
        EXPECT_EQ(byte.got, byte.expected) << byte.what;
    EXPECT_EQ(lines.pulse_ms[0][3], 500u);
    // The longest pulse, an hour in milliseconds, does not fit in 16 bits, so the field must stay
    // wider than that.
    EXPECT_EQ(lines.pulse_ms[1][2], 3600000u);
    // Zero means that the line has no pulse of its own. It is free for that use because the file
    // refuses pulse_ms = 0.
    EXPECT_EQ(lines.pulse_ms[0][2], 0u);
    EXPECT_EQ(lines.group_count, 0);
    // Interlocks: groups of lines of both ports; levels that keep a group to one line ON.
    ASSERT_TRUE(read_settings_text("[board 0002]\ninterlock = j1.0 J1.1, j1.7 j2.0 j2.3\n"
                                   "interlock_dead_time = 250\nj1.0.power_on = on\n"
                                   "j1.1.power_on = off\nj2.0.safe = on\nj1.7.safe = off\n"
                                   "j2.3.safe = off\n", "k.conf", settings, error)) << error;
    // The board is 0002 and stands at index 0, although the read before had left 0001 there: each
    // read replaces the board sections and does not add to them.
    const BoardLines &locked = settings.board_settings[0].lines;
    // Commas part the groups and blanks part the lines of a group. A group is one mask per port,
    // so it can span both: j1.7 j2.0 j2.3 gives 0x80 for J1 and 0x01 | 0x08 = 0x09 for J2.
    ASSERT_EQ(locked.group_count, 2);
    EXPECT_EQ(locked.groups[0][0], 0x03);
    EXPECT_EQ(locked.groups[0][1], 0x00);
    EXPECT_EQ(locked.groups[1][0], 0x80);
    EXPECT_EQ(locked.groups[1][1], 0x09);
    EXPECT_EQ(locked.dead_time_ms, 250u);
    // A flag of its own tells whether the board has an interval. The value can't tell it, since 0
    // is a good interval, as the next read shows with interval = 0.
    EXPECT_FALSE(locked.own_interval);
    ASSERT_TRUE(read_settings_text("[daemon]\ncounter_file = /tmp/c\n[board 0003]\ninterval = 0\n"
                                   "j2.1.debounce = 3\n", "k.conf", settings, error)) << error;
    EXPECT_EQ(settings.counter_file, "/tmp/c");
    EXPECT_TRUE(settings.board_settings[0].lines.own_interval);
    EXPECT_EQ(settings.board_settings[0].lines.interval_ms, 0u);
    EXPECT_EQ(settings.board_settings[0].lines.debounce[1][1], 3);
    // The text gives j2.1 nothing but a debounce, and that is enough to set its bit, 1 << 1 =
    // 0x02, among the counters of J2.
    EXPECT_EQ(settings.board_settings[0].lines.counters[1], 0x02);
    // Unset, nothing is safe and nothing inverted: today's behaviour.
    ASSERT_TRUE(read_settings_text("[board 0002]\nlabel = x\n", "k.conf", settings, error));
    // This one is a copy, unlike the references above, so it stays good whatever is read into
    // settings later.
    const BoardLines none = settings.board_settings[0].lines;
    EXPECT_EQ(none.invert[0] | none.invert[1] | none.safe_mask[0] | none.safe_mask[1] |
                  none.power_on_mask[0] | none.power_on_mask[1], 0);
    // The first read of this test set both timers, to 30 and 5. Zero here means no timer, and
    // shows that a setting missing from a later text goes back to its default.
    EXPECT_EQ(settings.safe_after_s, 0u);
    EXPECT_EQ(settings.modbus_watchdog_s, 0u);
}

TEST(Settings, SettingsThatOnlyTogetherAreWrong)
{
    // Each line here is good by itself, so the read must succeed and the fault comes out only in
    // apply_command_line. The errors therefore name the section and carry no file name or line
    // number. The read asks no more of /etc/hostname than that it can be read: its content is not
    // checked as a certificate at this point.
    const struct {
        const char *text, *error;
    } cases[] = {
        {"[mqtt]\nca_file = /etc/hostname\ncert_file = /etc/hostname\n",
         "[mqtt] cert_file and key_file go together"},
        {"[mqtt]\ncert_file = /etc/hostname\nkey_file = /etc/hostname\n",
         "[mqtt] a client certificate needs ca_file or ca_path"},
        {"[mqtt]\npassword = x\n", "[mqtt] a password needs a username"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        DaemonSettings settings;
        std::string error;
        ASSERT_TRUE(read_settings_text(c.text, "k.conf", settings, error)) << error;
        EXPECT_FALSE(apply_command_line(CommandLine(), settings, error));
        EXPECT_EQ(error, c.error);
    }
}

// A board's section for a board not among those owned is kept for when it is, and told by its
// line; with every board owned, nothing is told.
TEST(Settings, ABoardsSectionForABoardNotOwnedIsKeptAndToldByItsLine)
{
    const char *text = "[daemon]\nboards = 0001\n\n[board 0002]\nunit = 5\nlabel = x\n";
    DaemonSettings settings;
    std::string error;
    ASSERT_TRUE(read_settings_text(text, "k.conf", settings, error)) << error;
    ASSERT_TRUE(apply_command_line(CommandLine(), settings, error)) << error;
    EXPECT_EQ(settings.warnings, (std::vector<std::string>{
        "k.conf:5: [board 0002] is not among the boards to own; its settings wait until it is"}));
    ASSERT_EQ(settings.board_settings.size(), 1u);
    EXPECT_EQ(settings.board_settings[0].unit, 5);
    // Boards given on the command line take the place of the file's list, so 0002 is now owned and
    // its section is in use. The file is read again first, and the empty list of warnings at the
    // end shows that the one from the first round is not carried along.
    CommandLine every;
    every.boards = {"0001", "0002"};
    ASSERT_TRUE(read_settings_text(text, "k.conf", settings, error)) << error;
    ASSERT_TRUE(apply_command_line(every, settings, error)) << error;
    EXPECT_EQ(settings.warnings, std::vector<std::string>());
}

// A safe state's timer for a protocol that is off would never run out: told, not refused.
TEST(Settings, ASafeStatesTimerForAProtocolThatIsOffIsTold)
{
    // MQTT is on unless it is switched off, while Modbus is off unless the file enables it or the
    // command line gives an address. So the first case needs no_mqtt to get its warning, the
    // second gets one with nothing given at all, and the third turns Modbus on by its address and
    // must get none.
    CommandLine no_mqtt;
    no_mqtt.no_mqtt = true;
    CommandLine modbus;
    modbus.modbus = "127.0.0.1:1502";
    const struct {
        const char *text;
        CommandLine line;
        std::vector<std::string> warnings;
    } cases[] = {
        {"[mqtt]\nsafe_after = 30\n[modbus]\nenabled = yes\n", no_mqtt,
         {"[mqtt] safe_after is not used: MQTT is off"}},
        {"[modbus]\nwatchdog = 10\n", CommandLine(),
         {"[modbus] watchdog is not used: Modbus is off"}},
        {"[mqtt]\nsafe_after = 30\n[modbus]\nwatchdog = 10\n", modbus, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        DaemonSettings settings;
        std::string error;
        ASSERT_TRUE(read_settings_text(c.text, "k.conf", settings, error)) << error;
        ASSERT_TRUE(apply_command_line(c.line, settings, error)) << error;
        EXPECT_EQ(settings.warnings, c.warnings);
    }
}

// What one run of the parser gives back, bundled so that a test can look at the verdict, the
// values and the message together. The values count only when parsed is true, and the message only
// when it is false.
struct Line {
    bool parsed;
    CommandLine line;
    std::string error;
};

// Runs the parser on a list of words as if they were argv, but without a program name in front:
// the first word is already an option. The list is taken by value because the parser wants
// writable char pointers. Those point into words, which is gone on return, so whatever the
// CommandLine keeps must be a copy.
Line parse_line(std::vector<std::string> words)
{
    std::vector<char *> arguments;
    // The reference matters: a copy of each word would die at the end of its round and leave a
    // dangling pointer. The strings are not moved or resized after this, so the pointers hold for
    // the call. No null pointer ends the list, so the parser has to go by the count.
    for (std::string &word : words)
        arguments.push_back(&word[0]);
    Line parsed;
    parsed.parsed = parse_command_line(int(arguments.size()), arguments.data(), parsed.line,
                                       parsed.error);
    return parsed;
}

TEST(CommandLine, OverridesTheFile)
{
    // Both ways of giving a value are mixed, "--board 0001" and "--board=usb-1-2", and each
    // --board adds one name. The configuration file named here is not opened by the parser; it
    // only notes the path and that it was given.
    const Line parsed = parse_line({"--config", "/tmp/k.conf", "--broker=10.0.0.2:1999",
                                    "--interval", "0", "--board", "0001", "--board=usb-1-2",
                                    "--id", "rig-4", "--no-discovery", "--verbose"});
    ASSERT_TRUE(parsed.parsed) << parsed.error;
    EXPECT_EQ(parsed.line.config_file, "/tmp/k.conf");
    EXPECT_TRUE(parsed.line.config_given);
    DaemonSettings settings;
    std::string error;
    ASSERT_TRUE(read_settings_text("[daemon]\nboards = a b\ninterval = 5\n[mqtt]\nbroker = x\n",
                                   "k.conf", settings, error));
    ASSERT_TRUE(apply_command_line(parsed.line, settings, error)) << error;
    EXPECT_EQ(settings.host, "10.0.0.2");
    EXPECT_EQ(settings.port, 1999);
    // An interval of 0 on the command line must win over the file's 5, so zero can't be taken to
    // mean that the option was not given.
    EXPECT_EQ(settings.interval_ms, 0u);
    // The boards of the command line replace the file's a and b as a whole and are not added to
    // them.
    EXPECT_EQ(settings.boards, (std::vector<std::string>{"0001", "usb-1-2"}));
    EXPECT_EQ(settings.id, "rig-4");
    EXPECT_FALSE(settings.discovery);
    EXPECT_TRUE(settings.verbose);
}

TEST(CommandLine, EachMistakeIsTold)
{
    // The messages begin with the option where a file's begin with the line, so the same bad value
    // reads differently in the two places. An option as the last word with its value missing is
    // one of the cases: the parser must not look past the count for it.
    const struct {
        std::vector<std::string> words;
        const char *error;
    } cases[] = {
        {{"--interval", "fast"}, "--interval: 'fast' is not 0 to 3600000"},
        {{"--interval"}, "--interval needs a value"},
        {{"--broker", "a:b:c"}, "--broker: 'a:b:c' is not HOST or HOST:PORT"},
        {{"--board", "a/b"}, "--board: 'a/b' can't be a board's name"},
        {{"--id", "a~1"}, "--id: 'a~1' can't be an id (letters, digits, '-', '_' and '.')"},
        {{"--verbose=1"}, "--verbose takes no value"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"extra"}, "unexpected argument 'extra'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        const Line parsed = parse_line(c.words);
        EXPECT_FALSE(parsed.parsed);
        EXPECT_EQ(parsed.error, c.error);
    }
}

TEST(CommandLine, TheBrokersAddress)
{
    // A port of 7 in a good case means that the address named none: the parser leaves the caller's
    // port alone, which lets the caller put its default there first. An IPv6 address needs its
    // brackets, since in a bare ::1 the last colon could as well start a port. Ports go from 1 to
    // 65535, so 0 and 65536 are refused, and so is a colon with nothing after it.
    const struct {
        const char *text;
        bool good;
        const char *host;
        uint16_t port;
    } cases[] = {
        {"localhost", true, "localhost", 7},   {"broker.lan:1884", true, "broker.lan", 1884},
        {"[::1]", true, "::1", 7},             {"[fe80::1]:8883", true, "fe80::1", 8883},
        {"10.1.2.3:65535", true, "10.1.2.3", 65535},
        {"::1", false, "", 0},                 {"host:", false, "", 0},
        {"host:0", false, "", 0},              {"host:65536", false, "", 0},
        {"", false, "", 0},                    {"[]:1", false, "", 0},
        {"[::1]x", false, "", 0},              {"[::1]:", false, "", 0},
        {"a b", false, "", 0},                 {":1883", false, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string host = "before";
        uint16_t port = 7;
        EXPECT_EQ(parse_broker(c.text, host, port), c.good);
        if (c.good) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host, "before") << "changed by a bad address";
        }
    }
}

// [http] and --http: the listen address, the secrets (files others may not read), HTTPS's
// files together, and the web side off.
TEST(HttpSettings, TheSectionAndTheOptions)
{
    // This has to be an array and not a pointer to a literal, because mkdtemp writes the name it
    // chose over the six X's.
    char folder[] = "/tmp/kestrumd-http-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    // Makes a file in the test's folder and gives back its path. The mode is set with chmod after
    // the file is written, since a mode given at creation would be narrowed by the umask of
    // whoever runs the tests, and the cases below depend on the exact bits.
    const auto write = [&](const char *name, const char *text, mode_t mode) {
        const std::string path = dir + "/" + name;
        FILE *file = fopen(path.c_str(), "w");
        fputs(text, file);
        fclose(file);
        chmod(path.c_str(), mode);
        return path;
    };
    // The modes decide what is accepted. 0600 is good, 0640 lets the group read and is still good,
    // and 0644 lets everybody else read and is refused. The other two bad files fail by content:
    // one is empty once its newline is gone, and one has nothing before the colon where the user
    // belongs.
    const std::string token = write("token", "s3cret\n", 0600);
    const std::string open_token = write("open-token", "s3cret\n", 0644);
    const std::string empty = write("empty", "\n", 0600);
    const std::string password = write("password", "ops:pa:ss\n", 0640);
    const std::string no_user = write("no-user", ":pass\n", 0600);
    // An address given with --http replaces the file's as a whole: "--http=h" over "listen = x:81"
    // gives port 8080 and not 81, and it turns the web side on even where the file says enabled =
    // no. --no-http only turns it off and leaves the file's host and port in place. For a bad case
    // the host and port are fillers that nothing compares.
    const struct {
        std::vector<std::string> words;
        std::string file;
        const char *error;   // "" good
        bool http;
        const char *host;
        uint16_t port;
    } cases[] = {
        {{}, "", "", true, "127.0.0.1", 8080},
        {{"--http", "[::1]:9000"}, "[http]\nlisten = 0.0.0.0:81\n", "", true, "::1", 9000},
        {{"--http=h"}, "[http]\nlisten = x:81\nenabled = no\n", "", true, "h", 8080},
        {{"--no-http"}, "[http]\nlisten = x:81\n", "", false, "x", 81},
        {{}, "[http]\ntoken_file = " + token + "\n", "", true, "127.0.0.1", 8080},
        {{}, "[http]\npassword_file = " + password + "\n", "", true, "127.0.0.1", 8080},
        {{}, "[http]\n\ntoken_file = " + open_token + "\n",
         "k.conf:3: others may read the token_file ", true, "", 0},
        {{}, "[http]\ntoken_file = " + empty + "\n", "k.conf:2: the token_file ", true, "", 0},
        {{}, "[http]\ntoken_file = " + dir + "/none\n", "k.conf:2: can't read the token_file ",
         true, "", 0},
        {{}, "[http]\npassword_file = " + no_user + "\n", "k.conf:2: the password_file ", true,
         "", 0},
        {{}, "[http]\ntoken_file = " + token + "\npassword_file = " + password + "\n",
         "[http] token_file and password_file: give one of them", true, "", 0},
        {{}, "[http]\ncert_file = " + token + "\n", "[http] cert_file and key_file go together",
         true, "", 0},
        {{}, "[http]\nfiles = web\n", "k.conf:2: files is an absolute path", true, "", 0},
        {{}, "[http]\ntimeout = 0\n", "k.conf:2: timeout is seconds, 1 to 3600", true, "", 0},
        {{}, "[http]\nport = 1\n", "k.conf:2: [http] has no setting 'port'", true, "", 0},
        {{"--http", "a:b:c"}, "", "--http: 'a:b:c' is not HOST or HOST:PORT", true, "", 0},
        {{"--no-http=1"}, "", "--no-http takes no value", true, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file + (c.words.empty() ? "" : " " + c.words[0]));
        const Line parsed = parse_line(c.words);
        DaemonSettings settings;
        // Starting from the parser's message keeps it when the command line is bad: the && below
        // then stops before the two later steps, and neither can overwrite it.
        std::string error = parsed.error;
        const bool good = parsed.parsed && read_settings_text(c.file, "k.conf", settings, error) &&
                          apply_command_line(parsed.line, settings, error);
        if (*c.error) {
            EXPECT_FALSE(good);
            // Only the start is compared, because several messages go on with the path of the
            // file, and the folder's name differs from run to run.
            EXPECT_EQ(error.compare(0, strlen(c.error), c.error), 0) << error;
            // A message may name the file but must not quote what is in it, as errors end up in
            // logs. The case that matters most is the file refused for its mode, which does hold
            // the token.
            EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(good) << error;
        EXPECT_EQ(settings.http, c.http);
        EXPECT_EQ(settings.http_host, c.host);
        EXPECT_EQ(settings.http_port, c.port);
    }
    DaemonSettings settings;
    std::string error;
    ASSERT_TRUE(read_settings_text("[http]\npassword_file = " + password + "\nnames = a.lan, b\n",
                                   "k.conf", settings, error)) << error;
    // The file is split at its first colon, so "ops:pa:ss" gives the user ops and the password
    // pa:ss. Splitting at the last one would cut the password. The newline at the end belongs to
    // neither.
    EXPECT_EQ(settings.http_user, "ops");
    EXPECT_EQ(settings.http_password, "pa:ss");
    EXPECT_EQ(settings.http_names, (std::vector<std::string>{"a.lan", "b"}));
    ASSERT_TRUE(read_settings_text("[http]\ntoken_file = " + token + "\n", "k.conf", settings,
                                   error));
    EXPECT_EQ(settings.http_token, "s3cret");
    // rmdir removes a folder only when it is empty, so every file made above has to be listed
    // here, and a new one has to be added.
    for (const char *name : {"token", "open-token", "empty", "password", "no-user"})
        unlink((dir + "/" + name).c_str());
    rmdir(folder);
}

TEST(Topics, WhatATopicAsksFor)
{
    // Ports count from 0, so j2 is 1, and a line of -1 means the whole port. A set that reaches a
    // board but names no line or port of it has a kind of its own, apart from topics that are no
    // set at all. A line is a single digit in range: 03 is refused, so that each line has one
    // topic and no second spelling.
    const struct {
        const char *topic;
        TopicKind kind;
        const char *board;
        int port, line;
    } cases[] = {
        {"kestrum/board/0001/j1/3/set", TOPIC_SET, "0001", 0, 3},
        {"kestrum/board/0001/j1/7/set", TOPIC_SET, "0001", 0, 7},
        {"kestrum/board/usb-1-1.2/j2/3/set", TOPIC_SET, "usb-1-1.2", 1, 3},
        {"kestrum/board/0001/j1/output/set", TOPIC_SET, "0001", 0, -1},
        {"kestrum/board/0001/j2/output/set", TOPIC_SET, "0001", 1, -1},
        {"kestrum/board/0001/j2/4/set", TOPIC_UNKNOWN_SET, "0001", 0, -1},
        {"kestrum/board/0001/j1/8/set", TOPIC_UNKNOWN_SET, "0001", 0, -1},
        {"kestrum/board/0001/j1/03/set", TOPIC_UNKNOWN_SET, "0001", 0, -1},
        {"kestrum/board/0001/j3/0/set", TOPIC_UNKNOWN_SET, "0001", 0, -1},
        {"kestrum/board/0001/j1/input/set", TOPIC_UNKNOWN_SET, "0001", 0, -1},
        {"kestrum/board/0001/j1/set", TOPIC_UNKNOWN_SET, "0001", 0, -1},
        {"kestrum/board/0001/set", TOPIC_BOARD_SET, "0001", 0, -1},
        {"kestrum/board/0001/j2/3/pulse", TOPIC_PULSE, "0001", 1, 3},
        {"kestrum/board/0001/j1/8/pulse", TOPIC_UNKNOWN_SET, "0001", 0, -1},
        {"kestrum/board/0001/j1/output/pulse", TOPIC_UNKNOWN_SET, "0001", 0, -1},
        {"kestrum/board/0001/j1/pulse", TOPIC_OTHER, "", 0, -1},
        {"kestrum/board/0001/j1/3", TOPIC_OTHER, "", 0, -1},
        {"kestrum/board/0001/j1/3/set/more", TOPIC_OTHER, "", 0, -1},
        {"kestrum/board//j1/3/set", TOPIC_OTHER, "", 0, -1},
        {"kestrum/daemon/x/availability", TOPIC_OTHER, "", 0, -1},
        {"kestrum/board/usb-1-1.2/daemon", TOPIC_BOARD_DAEMON, "usb-1-1.2", 0, -1},
        {"kestrum/board//daemon", TOPIC_OTHER, "", 0, -1},
        {"kestrum/board/0001/daemon/set", TOPIC_UNKNOWN_SET, "0001", 0, -1},
        {"other/board/0001/j1/3/set", TOPIC_OTHER, "", 0, -1},
        {"homeassistant/status", TOPIC_HA_STATUS, "", 0, -1},
        {"homeassistant/switch/kestrum_0001/j1_3/config", TOPIC_HA_CONFIG, "", 0, -1},
        {"homeassistant/switch/kestrum_0001/config", TOPIC_OTHER, "", 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.topic);
        SetTopic set;
        EXPECT_EQ(read_topic(c.topic, "kestrum/", "homeassistant/", set), c.kind);
        // The other three kinds promise nothing about the board, so their empty names in the table
        // are not compared.
        if (c.kind != TOPIC_OTHER && c.kind != TOPIC_HA_STATUS && c.kind != TOPIC_HA_CONFIG) {
            EXPECT_EQ(set.board, c.board);
        }
        // A port and a line are promised for these two kinds only. In the other rows the 0 and -1
        // just fill the columns, and a change of them would go unnoticed.
        if (c.kind == TOPIC_SET || c.kind == TOPIC_PULSE) {
            EXPECT_EQ(set.port, c.port);
            EXPECT_EQ(set.line, c.line);
        }
    }
    // Every set of every board comes by one of the subscriptions.
    EXPECT_EQ(set_subscription("kestrum/", 0), "kestrum/board/+/set");
    // A '+' in an MQTT subscription stands for exactly one level, so sets of different depth need
    // different subscriptions: one level after board/ for a whole board, three for a port or a
    // line.
    EXPECT_EQ(set_subscription("kestrum/", 2), "kestrum/board/+/+/+/set");
    EXPECT_EQ(set_subscription("kestrum/", 3), "kestrum/board/+/+/+/pulse");
    // The board's name goes into the topic as it is. A slash in it is already written %2F, so it
    // can't add a level and shift the parts that follow.
    EXPECT_EQ(port_topic("p/", "AB%2Fx", 1, "3"), "p/board/AB%2Fx/j2/3");
    EXPECT_EQ(board_topic("p/", "0001", "availability"), "p/board/0001/availability");
    EXPECT_EQ(daemon_topic("p/", "rig"), "p/daemon/rig/availability");
}

// A board's set is read whole: every key a port or a line, each once, each value good, or
// nothing of it.
TEST(Payloads, ABoardsSetOfSeveralLinesAndPorts)
{
    struct Levels {
        uint8_t mask[2], levels[2], lines[2];
    };
    // A port takes a number or a string in one of the notations, but a line takes only the strings
    // ON and OFF, so true and "1" are refused. A line may be set once, whether by its own key or
    // by its port's, so j1/3 together with j1 is refused although the keys differ. The last
    // payload is refused for its length before its unknown key pad is looked at.
    const struct {
        std::string payload;
        bool good;
        Levels set;          // when good
        std::string why;     // when not
    } cases[] = {
        {R"({"j1": "0xA5", "j2/3": "ON"})", true, {{0xFF, 0x08}, {0xA5, 0x08}, {0, 0x08}}, ""},
        {R"({"j1/0": "off", "j1/7": "On", "j2": 3})", true,
         {{0x81, 0x0F}, {0x80, 0x03}, {0x81, 0}}, ""},
        {R"({"j2": "0b1010"})", true, {{0, 0x0F}, {0, 0x0A}, {0, 0}}, ""},
        {R"({"j1": 255, "j2": 0})", true, {{0xFF, 0x0F}, {0xFF, 0}, {0, 0}}, ""},
        {"", false, {}, "an empty payload"},
        {"[1, 2]", false, {}, "not a JSON object of ports and lines"},
        {R"("j1")", false, {}, "not a JSON object of ports and lines"},
        {R"({"j1": "0xA5")", false, {}, "not a JSON object of ports and lines"},
        {"{}", false, {}, "an object that sets nothing"},
        {R"({"j3": 1})", false, {}, "'j3' is no port or line"},
        {R"({"j1/8": "ON"})", false, {}, "'j1/8' is no port or line"},
        {R"({"j2/4": "ON"})", false, {}, "'j2/4' is no port or line"},
        {R"({"j1/output": 1})", false, {}, "'j1/output' is no port or line"},
        {R"({"j1/3": "ON", "j1/3": "OFF"})", false, {}, "'j1/3' sets a line that another key"},
        {R"({"j1/3": "ON", "j1": 0})", false, {}, "'j1' sets a line that another key"},
        {R"({"j1/3": true})", false, {}, "'j1/3' is not ON or OFF"},
        {R"({"j1/3": "1"})", false, {}, "'j1/3' is not ON or OFF"},
        {R"({"j1": "0x100"})", false, {}, "'j1' is not a value of 0 to 0xFF"},
        {R"({"j2": 16})", false, {}, "'j2' is not a value of 0 to 0x0F"},
        {R"({"j1": -1})", false, {}, "'j1' is not a value"},
        {R"({"j1": 1.5})", false, {}, "'j1' is not a value"},
        {R"({"j1": "ON"})", false, {}, "'j1' is not a value"},
        {R"({"j1": null})", false, {}, "'j1' is not a value"},
        {"{\"j1/0\": \"ON\", \"pad\": \"" + std::string(BOARD_SET_MAX, 'x') + "\"}", false, {},
         "longer than 1024 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 60));
        LevelSet set;
        // The value also serves the good cases: a set must replace the mask and not add to it.
        // With "j1/0" and "j1/7" the mask has to be 0x81, and if bits were only added it would
        // come out as 0xC3.
        set.mask[0] = 0x42;   // what a bad payload leaves as it was
        std::string why;
        EXPECT_EQ(read_board_set(c.payload.data(), int(c.payload.size()), set, why), c.good) << why;
        if (!c.good) {
            EXPECT_EQ(why.compare(0, c.why.size(), c.why), 0) << why;
            EXPECT_EQ(set.mask[0], 0x42);
            continue;
        }
        for (int port = 0; port < 2; ++port) {
            EXPECT_EQ(set.mask[port], c.set.mask[port]) << port;
            // Levels count only where the mask has a bit, so the reader is free to leave anything
            // in the others, and the comparison cuts them off.
            EXPECT_EQ(set.levels[port] & set.mask[port], c.set.levels[port]) << port;
            EXPECT_EQ(set.lines[port], c.set.lines[port]) << port;
        }
    }
}

TEST(Payloads, APulseIsMilliseconds)
{
    // The split between the two refusals is what matters. Plain digits outside 1 to 3600000 are
    // out of range, and that includes 9999999999, which is more than 32 bits hold and must not
    // wrap into a good value. One digit more is no longer read as a number at all, and neither is
    // a sign, an exponent, hexadecimal or a blank at the end.
    const struct {
        const char *payload;
        PayloadResult result;
        uint32_t ms;
    } cases[] = {
        {"1", PAYLOAD_OK, 1},          {"500", PAYLOAD_OK, 500},
        {"3600000", PAYLOAD_OK, 3600000}, {"0", PAYLOAD_OUT_OF_RANGE, 0},
        {"3600001", PAYLOAD_OUT_OF_RANGE, 0}, {"9999999999", PAYLOAD_OUT_OF_RANGE, 0},
        {"99999999999", PAYLOAD_NOT_UNDERSTOOD, 0}, {"", PAYLOAD_NOT_UNDERSTOOD, 0},
        {"1e3", PAYLOAD_NOT_UNDERSTOOD, 0}, {"-5", PAYLOAD_NOT_UNDERSTOOD, 0},
        {"0x10", PAYLOAD_NOT_UNDERSTOOD, 0}, {"10 ", PAYLOAD_NOT_UNDERSTOOD, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        uint32_t ms = 0;
        EXPECT_EQ(read_pulse_payload(c.payload, int(strlen(c.payload)), ms), c.result);
        if (c.result == PAYLOAD_OK) {
            EXPECT_EQ(ms, c.ms);
        }
    }
}

TEST(Payloads, ALineIsOnOrOff)
{
    const struct {
        const char *payload;
        PayloadResult result;
        bool on;
    } cases[] = {
        {"ON", PAYLOAD_OK, true},   {"on", PAYLOAD_OK, true},   {"Off", PAYLOAD_OK, false},
        {"OFF", PAYLOAD_OK, false}, {"", PAYLOAD_NOT_UNDERSTOOD, false},
        {"1", PAYLOAD_NOT_UNDERSTOOD, false}, {"true", PAYLOAD_NOT_UNDERSTOOD, false},
        {"ON ", PAYLOAD_NOT_UNDERSTOOD, false}, {" on", PAYLOAD_NOT_UNDERSTOOD, false},
        {"onn", PAYLOAD_NOT_UNDERSTOOD, false}, {"of", PAYLOAD_NOT_UNDERSTOOD, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        // Starting from the opposite of what is expected makes sure that the reader really wrote
        // the level: a call that returned OK and left it alone would fail below.
        bool on = !c.on;
        EXPECT_EQ(read_line_payload(c.payload, int(strlen(c.payload)), on), c.result);
        if (c.result == PAYLOAD_OK) {
            EXPECT_EQ(on, c.on);
        }
    }
    bool on = false;
    // The length counts the NUL as a third byte of the payload. A reader that treated the text as
    // a C string would see a plain ON and accept it.
    EXPECT_EQ(read_line_payload("ON\0", 3, on), PAYLOAD_NOT_UNDERSTOOD) << "a NUL is no blank";
}

// A port's payload is read in kestrum-cli's notations (their table: tests/native's
// value_notation_test.cpp), as a payload: its length and no further, and not at all when it is
// longer than any value.
TEST(Payloads, APortTakesTheNotationsOfTheCli)
{
    // These two sit on either side of the length limit. With the 7 added, the first makes 32
    // characters and is read as 7, and the second makes 33 and is refused, although both would be
    // the same number.
    const std::string longest(31, '0'), too_long(32, '0');
    // Form is judged before range: 0x1FFzz would be too large as well, but it is reported as not
    // understood. The same text can be good for one port and not for the other, so the largest
    // value is passed in: 16 is too much for the four lines of J2.
    const struct {
        std::string payload;
        uint32_t max;
        PayloadResult result;
        uint32_t value;
    } cases[] = {
        {"0xA5", 0xFF, PAYLOAD_OK, 0xA5},
        {"0b1010", 0x0F, PAYLOAD_OK, 0x0A},
        {"165", 0xFF, PAYLOAD_OK, 165},
        {"256", 0xFF, PAYLOAD_OUT_OF_RANGE, 0},
        {"16", 0x0F, PAYLOAD_OUT_OF_RANGE, 0},
        {"0x1FFzz", 0xFF, PAYLOAD_NOT_UNDERSTOOD, 0},
        {"", 0xFF, PAYLOAD_NOT_UNDERSTOOD, 0},
        {std::string("1\0", 2), 0xFF, PAYLOAD_NOT_UNDERSTOOD, 0},
        {longest + "7", 0xFF, PAYLOAD_OK, 7},
        {too_long + "7", 0xFF, PAYLOAD_NOT_UNDERSTOOD, 0},
        {std::string(1 << 20, '1'), 0xFF, PAYLOAD_NOT_UNDERSTOOD, 0},
    };
    for (const auto &c : cases) {
        // The payload is cut to 40 characters and its size printed beside it, since one of the
        // cases is a megabyte long.
        SCOPED_TRACE(testing::Message() << "'" << c.payload.substr(0, 40) << "' ("
                                        << c.payload.size() << " bytes) up to " << c.max);
        // No port can hold 1234, so it shows whether the value was written. After a refusal it
        // must still be there.
        uint32_t value = 1234;
        EXPECT_EQ(read_port_payload(c.payload.data(), int(c.payload.size()), c.max, value),
                  c.result);
        EXPECT_EQ(value, c.result == PAYLOAD_OK ? c.value : 1234u);
    }
    uint32_t value = 0;
    // An MQTT payload has a length and no NUL at its end. Given one byte of "12", the reader must
    // stop at the 1.
    EXPECT_EQ(read_port_payload("12", 1, 0xFF, value), PAYLOAD_OK);
    EXPECT_EQ(value, 1u) << "read past the payload's length";
    char text[BYTE_PAYLOAD_SIZE];
    // A byte is always sent as 0x and two small hexadecimal digits, so 0 is 0x00 and not 0x0, and
    // the buffer needs room for four characters and the NUL.
    format_byte(0xA5, text);
    EXPECT_STREQ(text, "0xa5");
    format_byte(0, text);
    EXPECT_STREQ(text, "0x00");
}

// Gives a string member of a JSON object, or "(none)" when it is missing or no string. cJSON's
// calls accept a null object, so looking into a device that isn't there ends in a failed
// comparison and not in a crash. The result is a copy and outlives the cJSON tree.
std::string json_string(const cJSON *object, const char *key)
{
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item->valuestring : "(none)";
}

TEST(Discovery, AnOutputIsASwitchAndAnInputABinarySensor)
{
    const DiscoveryNames names = {"kestrum/", "homeassistant/", "rig-4", "1.0.0"};
    for (bool output : {true, false}) {
        SCOPED_TRACE(output ? "output" : "input");
        // The port and line count from 0 in the port's case, so 1 and 3 come out as j2_3 in IDs
        // and j2/3 in topics. The two USB IDs are printed as four hexadecimal digits each, with
        // the leading zero of 0121 kept. With an empty label the device is named after the board.
        const DiscoveredLine line = {"0001", "", 0x1352, 0x0121, 1, 3, output, ""};
        EXPECT_EQ(discovery_topic(names, "0001", 1, 3, output),
                  std::string("homeassistant/") + (output ? "switch" : "binary_sensor") +
                      "/kestrum_0001/j2_3/config");
        const std::string payload = discovery_payload(names, line);
        cJSON *config = cJSON_Parse(payload.c_str());
        ASSERT_NE(config, nullptr) << payload;
        EXPECT_EQ(json_string(config, "unique_id"), "kestrum_0001_j2_3");
        EXPECT_EQ(json_string(config, "state_topic"), "kestrum/board/0001/j2/3");
        // An input has no command topic at all, not an empty one: nothing may be sent to it, and
        // "(none)" here proves that the key is absent.
        EXPECT_EQ(json_string(config, "command_topic"),
                  output ? "kestrum/board/0001/j2/3/set" : "(none)");
        EXPECT_EQ(json_string(config, "payload_on"), "ON");
        EXPECT_EQ(json_string(config, "payload_off"), "OFF");
        // With "all", Home Assistant shows the entity as available only while both topics below
        // say so: the daemon has to be running and the board has to be there.
        EXPECT_EQ(json_string(config, "availability_mode"), "all");
        const cJSON *availability = cJSON_GetObjectItemCaseSensitive(config, "availability");
        ASSERT_EQ(cJSON_GetArraySize(availability), 2);
        EXPECT_EQ(json_string(cJSON_GetArrayItem(availability, 0), "topic"),
                  "kestrum/daemon/rig-4/availability");
        EXPECT_EQ(json_string(cJSON_GetArrayItem(availability, 1), "topic"),
                  "kestrum/board/0001/availability");
        const cJSON *device = cJSON_GetObjectItemCaseSensitive(config, "device");
        EXPECT_EQ(json_string(device, "name"), "kestrum 0001");
        EXPECT_EQ(json_string(device, "model"), "USB I/O board 1352:0121");
        const cJSON *identifiers = cJSON_GetObjectItemCaseSensitive(device, "identifiers");
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(identifiers, 0)), "kestrum_0001");
        cJSON_Delete(config);
        // The way back: from a payload alone, the daemon's availability topic tells which daemon
        // it belongs to. The payload is a string of its own, so it is still good after the tree
        // parsed from it is deleted.
        EXPECT_EQ(discovery_daemon_topic(payload.data(), int(payload.size())),
                  "kestrum/daemon/rig-4/availability");
    }
    // A line's name is its entity's, as given.
    const DiscoveredLine named = {"0001", "", 0x1352, 0x0120, 0, 2, true, "Pump \"north\" \\ 2"};
    // The payload is a temporary that lives to the end of this statement. That is long enough,
    // because cJSON copies the strings it parses.
    cJSON *named_config = cJSON_Parse(discovery_payload(names, named).c_str());
    ASSERT_NE(named_config, nullptr);
    EXPECT_EQ(json_string(named_config, "name"), "Pump \"north\" \\ 2");
    EXPECT_EQ(json_string(named_config, "state_topic"), "kestrum/board/0001/j1/2");
    cJSON_Delete(named_config);
    // A pulse line's button presses its pulse.
    DiscoveredLine pulsed = named;
    pulsed.pulse_ms = 750;
    EXPECT_EQ(button_topic(names, "0001", 0, 2), "homeassistant/button/kestrum_0001/j1_2/config");
    const std::string button = button_payload(names, pulsed);
    cJSON *button_config = cJSON_Parse(button.c_str());
    ASSERT_NE(button_config, nullptr);
    EXPECT_EQ(json_string(button_config, "name"), "Pump \"north\" \\ 2 pulse");
    // The ending keeps the button's ID apart from kestrum_0001_j1_2, which the switch of the same
    // line has.
    EXPECT_EQ(json_string(button_config, "unique_id"), "kestrum_0001_j1_2_pulse");
    EXPECT_EQ(json_string(button_config, "command_topic"), "kestrum/board/0001/j1/2/pulse");
    // The button sends its line's own pulse length to the pulse topic, where read_pulse_payload
    // takes it as milliseconds, so a press needs no length from the user.
    EXPECT_EQ(json_string(button_config, "payload_press"), "750");
    EXPECT_EQ(json_string(cJSON_GetObjectItemCaseSensitive(button_config, "device"), "name"),
              "kestrum 0001");
    cJSON_Delete(button_config);
    EXPECT_EQ(discovery_daemon_topic(button.data(), int(button.size())),
              "kestrum/daemon/rig-4/availability");
    // A label names the device; the payload is JSON whatever the label holds.
    const DiscoveredLine labelled = {"0001", "Bench \"A\" \\ relays", 0x1352, 0x0120, 0, 0, true, ""};
    cJSON *config = cJSON_Parse(discovery_payload(names, labelled).c_str());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(json_string(cJSON_GetObjectItemCaseSensitive(config, "device"), "name"),
              "Bench \"A\" \\ relays");
    cJSON_Delete(config);
    // Anything may turn up on a discovery topic, so a payload that is no JSON, or whose list of
    // availabilities is empty, must give an empty topic and not read an element that isn't there.
    // The numbers are the exact lengths of the two texts.
    EXPECT_EQ(discovery_daemon_topic("not json", 8), "");
    EXPECT_EQ(discovery_daemon_topic("{\"availability\":[]}", 19), "");
}

// Node IDs take letters, digits, '-' and '_' only: a name with any other byte gets a hash, so
// that two names never share a node.
TEST(Discovery, EveryBoardHasANodeOfItsOwn)
{
    EXPECT_EQ(discovery_node("0001"), "kestrum_0001");
    EXPECT_EQ(discovery_node("usb-1-1"), "kestrum_usb-1-1");
    // The names are chosen to meet if bad bytes were simply replaced by '_': the first two would
    // both become usb-1-1_2, and the three after them AB_2Fx. Those already spelled that way have
    // no bad byte and keep their plain form, so the hash has to go to the others.
    const std::string names[] = {"usb-1-1.2", "usb-1-1_2", "AB%2Fx", "AB_2Fx", "AB.2Fx",
                                 "x~12345678"};
    std::vector<std::string> nodes;
    for (const std::string &name : names) {
        const std::string node = discovery_node(name);
        SCOPED_TRACE(node);
        // The cast is needed because isalnum is undefined for a negative value, which a plain char
        // above 127 can be.
        for (char c : node)
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
        // Each node is looked for among those of the names before it and only then added, so every
        // pair in the list is compared once.
        EXPECT_EQ(std::find(nodes.begin(), nodes.end(), node), nodes.end()) << "a node twice";
        nodes.push_back(node);
    }
}

}  // namespace
