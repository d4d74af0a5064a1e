// kestrum-cli.exe's one-shot commands against the simulated board: what each prints, the
// reports it sends, which board it picks and how it ends when a board is missing or silent.
#include "cli_board.h"
#include "cli_run.h"

#include <gtest/gtest.h>

namespace {

// The configure tests expect this as the last line of a successful run.
constexpr char REPLUG_NOTE[] =
    "The board takes this configuration after it has been unplugged and plugged in again.";

// The run ended with code 0, nothing on standard error, and left no handle open on the board.
void expect_done(const CliResult &result)
{
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    // This waits for the count to reach zero rather than reading it once, because the simulator
    // can learn of a close slightly after the child has exited.
    EXPECT_EQ(sim_wait_open_handles(0), 0) << "a handle was left open";
}

TEST(ListCommand, PrintsEachBoardWithItsIdsAndPathAndSkipsOtherDevices)
{
    // Of the four devices, the second has another vendor id and the fourth another product id. The
    // CLI numbers only what it lists, so its board 1 is the simulator's device 2, hence
    // narrow_path(2) in the second line.
    ASSERT_TRUE(sim_start("board pid=0x0120\nboard vid=0x1234 pid=0x0120\nboard pid=0x0121\n"
                          "board pid=0x0122\n"));
    const CliResult result = run_cli_exe(L"list");
    expect_done(result);
    EXPECT_EQ(result.out, crlf_lines({"0 0x1352 0x0120 0001 " + narrow_path(0),
                                      "1 0x1352 0x0121 0001 " + narrow_path(2)}));
    // Listing opens boards to identify them but sends them no report.
    EXPECT_TRUE(reports_sent().empty());
}

// A board's name is its serial number string, else where it is: "hid-" and the last part of
// its path. --board takes it, before a number of the same text.
TEST(ListCommand, NamesEachBoardAndABoardIsOpenedByItsName)
{
    // The three boards cover a serial number with a character that is escaped, an empty one that
    // falls back to the place, and one that looks like a board number. The slash, 0x2F, is printed
    // as %2F, and the name is typed back in that form.
    ASSERT_TRUE(sim_start("board serial=AB/12\nboard serial=\nboard serial=0\n"));
    const std::string path_1 = narrow_path(1);
    const std::string place_1 = "hid-" + path_1.substr(path_1.rfind('\\') + 1);
    const CliResult list = run_cli_exe(L"list");
    expect_done(list);
    EXPECT_EQ(list.out, crlf_lines({"0 0x1352 0x0120 AB%2F12 " + narrow_path(0),
                                    "1 0x1352 0x0120 " + place_1 + " " + path_1,
                                    "2 0x1352 0x0120 0 " + narrow_path(2)}));
    // "0" is the third board's name and so selects board 2, while "1" is nobody's name and is
    // taken as a number.
    const struct {
        std::wstring arguments;
        int board;
    } cases[] = {
        {L"io --board AB%2F12", 0},
        {L"io --board " + std::wstring(place_1.begin(), place_1.end()), 1},
        {L"io --board 0", 2},   // the name "0", not board number 0
        {L"io --board 1", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.arguments.c_str());
        // The simulator runs on through all cases, so the record is cleared to count only this
        // run's reports.
        sim_clear_record();
        expect_done(run_cli_exe(c.arguments.c_str()));
        // All three boards are checked, so a report that went to a wrong board as well would be
        // noticed.
        for (int board = 0; board < 3; ++board)
            EXPECT_EQ(reports_sent(board).size(), board == c.board ? 1u : 0u) << board;
    }
}

TEST(ListCommand, CountsPastFourAndTheLastBoardIsReachable)
{
    ASSERT_TRUE(sim_start("board\nboard\nboard\nboard\nboard\nboard pid=0x0121\n"));
    const CliResult list = run_cli_exe(L"list");
    expect_done(list);
    // The line break in front anchors the 5 to the start of a line, so a 5 elsewhere in the output
    // can't match. The last board's different product id ties the line to that board.
    EXPECT_NE(list.out.find("\r\n5 0x1352 0x0121 0001 " + narrow_path(5) + "\r\n"),
              std::string::npos)
        << list.out;
    const CliResult io = run_cli_exe(L"io --board 5");
    expect_done(io);
    EXPECT_EQ(reports_sent(5).size(), 1u);
    EXPECT_TRUE(reports_sent(4).empty());
}

TEST(ListCommand, NoBoardIsNoError)
{
    const struct {
        const char *what;
        bool server;
    } cases[] = {{"a server with no board", true}, {"no server at all", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases start a server, and the second then stops it, leaving the child nothing to
        // connect to. expect_done isn't used here because it asks the simulator for its open
        // handles.
        ASSERT_TRUE(sim_start(""));
        if (!c.server)
            sim_stop();
        const CliResult result = run_cli_exe(L"list");
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
}

TEST(ConfigCommand, PrintsDirectionsInHexAndBitsAndThePullUpsFromBitZero)
{
    // Bit 0 of the pull-up byte decides, and a clear bit means on: 0x02 prints "on", while 0x01
    // and 0x03 print "off". J2's direction is printed as the whole byte, upper four bits included,
    // so 0xF5 stays 0xf5.
    const struct {
        const char *board;
        const char *j1, *j2, *pullups;
    } cases[] = {
        {"board j1dir=0xA5 j2dir=0xF5 pullup=0x02", "0xa5(10100101)", "0xf5(11110101)", "on"},
        {"board j1dir=0x00 j2dir=0x00 pullup=0x03", "0x00(00000000)", "0x00(00000000)", "off"},
        {"board j1dir=0xFF j2dir=0x0F pullup=0x01", "0xff(11111111)", "0x0f(00001111)", "off"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.board);
        ASSERT_TRUE(sim_start(c.board));
        const CliResult result = run_cli_exe(L"config");
        expect_done(result);
        EXPECT_EQ(result.out, crlf_lines({std::string("J1 direction: ") + c.j1,
                                          std::string("J2 direction: ") + c.j2,
                                          std::string("Pull-ups: ") + c.pullups}));
        // One 0xF8 command is the whole traffic: the configuration is read once and nothing is
        // written.
        EXPECT_EQ(reports_sent(), std::vector<std::vector<uint8_t>>{command_report({0xF8})});
        // Discovery's probe and the connection, both closed. The server may notice the
        // probe's close only after the connection's open, so only the counts are certain.
        const std::vector<SimEvent> record = sim_record(0);
        size_t closes = 0;
        for (const SimEvent &event : record)
            closes += event.kind == SimEvent::Close;
        EXPECT_EQ(opens_of(0), 2u);
        EXPECT_EQ(closes, 2u);
        EXPECT_EQ(record.back().kind, SimEvent::Close);
    }
}

TEST(ConfigCommand, BoardOptionPicksTheBoardInDiscoveryOrder)
{
    // The two J1 directions differ, so the printed value shows which board was read.
    ASSERT_TRUE(sim_start("board j1dir=0x11\nboard j1dir=0x22\n"));
    const CliResult result = run_cli_exe(L"config --board 1");
    expect_done(result);
    // The 28 characters are the 14 of "J1 direction: " and the 14 of "0x22(00100010)".
    EXPECT_EQ(result.out.substr(0, 28), "J1 direction: 0x22(00100010)");
    EXPECT_TRUE(reports_sent(0).empty());
    EXPECT_EQ(reports_sent(1).size(), 1u);
}

// Read first, change only what is given: J2's upper direction bits and the pull-up byte's other
// bits go back as read; --pullup stores exactly 0 or 1.
TEST(ConfigureCommand, WritesWhatIsGivenOverWhatWasRead)
{
    // Every field differs from what the cases write over it, so a kept value can be told from a
    // changed one. With J2 at 0xF5, --j2-dir 0x3 keeps the upper 0xF0 and gives 0xF3, and 15 gives
    // 0xFF. A pull-up byte of 0x02 survives when the option is absent, but --pullup on replaces it
    // with 0x00 and off with 0x01.
    const char *const board = "board j1dir=0x0F j2dir=0xF5 pullup=0x02";
    const struct {
        const wchar_t *arguments;
        uint8_t pullup, j1, j2;
        const char *pullups;
    } cases[] = {
        {L"configure --j1-dir 0xA5", 0x02, 0xA5, 0xF5, "on"},
        {L"configure --j2-dir 0x3", 0x02, 0x0F, 0xF3, "on"},
        {L"configure --j2-dir 0", 0x02, 0x0F, 0xF0, "on"},
        {L"configure --pullup off", 0x01, 0x0F, 0xF5, "off"},
        {L"configure --pullup on", 0x00, 0x0F, 0xF5, "on"},
        {L"configure --j1-dir=0b1 --j2-dir 15 --pullup off --board 0", 0x01, 0x01, 0xFF, "off"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.arguments).c_str());
        // A new simulator for each case brings back the starting configuration, so no case sees
        // what the one before it wrote.
        ASSERT_TRUE(sim_start(board));
        const CliResult result = run_cli_exe(c.arguments);
        expect_done(result);
        char j1[16], j2[16];
        // The text stops at the bracket, so only the hex value is compared here; the binary digits
        // are left to the test of the full output.
        snprintf(j1, sizeof j1, "0x%02x(", c.j1);
        snprintf(j2, sizeof j2, "0x%02x(", c.j2);
        // Searching backwards from position 0 can match only there, which makes this a test of how
        // the output starts.
        EXPECT_EQ(result.out.rfind(std::string("J1 direction: ") + j1, 0), 0u) << result.out;
        EXPECT_NE(result.out.find(std::string("\r\nJ2 direction: ") + j2), std::string::npos);
        EXPECT_NE(result.out.find(std::string("\r\nPull-ups: ") + c.pullups + "\r\n" +
                                  REPLUG_NOTE + "\r\n"),
                  std::string::npos)
            << result.out;
        // The order matters: the 0xF8 read comes first, since the 0xF9 write carries all three
        // values and needs the ones not given. In the write, the pull-up byte is at offset 2 of
        // the command, J1's direction at 5 and J2's at 6.
        EXPECT_EQ(reports_sent(), (std::vector<std::vector<uint8_t>>{
                                      command_report({0xF8}),
                                      command_report({0xF9, 0, c.pullup, 0, 0, c.j1, c.j2})}));
        // The written values are looked for among the pending ones, as the board takes them up
        // only after a replug.
        const SimBoardState state = sim_state(0);
        EXPECT_EQ(state.pending_pullup, c.pullup);
        EXPECT_EQ(state.pending_j1_direction, c.j1);
        EXPECT_EQ(state.pending_j2_direction, c.j2);
    }
}

TEST(ConfigureCommand, PrintsTheWrittenConfigurationAndTheReplugNote)
{
    ASSERT_TRUE(sim_start("board j1dir=0xFF j2dir=0x0F pullup=0x00"));
    const CliResult result = run_cli_exe(L"configure --j1-dir 0x5a --pullup off");
    expect_done(result);
    // The output shows what was written, not what the board still uses: J1 and the pull-ups have
    // their new values, and J2 keeps the 0x0F that was read.
    EXPECT_EQ(result.out, crlf_lines({"J1 direction: 0x5a(01011010)",
                                      "J2 direction: 0x0f(00001111)", "Pull-ups: off",
                                      REPLUG_NOTE}));
}

// The levels given, in each notation up to the edges of both ports' ranges, and the panel's
// levels at connect for a port not given, as the output report carries them.
TEST(IoCommand, SendsTheLevelsGivenOrThePanelsAndPrintsBothInputs)
{
    // Without options the levels are 0xFF and 0x0F, and giving one port leaves the other at its
    // default. Leading zeros don't mean octal: 015 is 15, sent as 0x0F, not 13. The prefixes 0x
    // and 0b work in either case, and zeros after them don't count towards the range, so
    // 0x00000000A5 is 0xA5. With an equals sign, 165 is sent as 0xA5 and 10 as 0x0A.
    const struct {
        const wchar_t *arguments;
        uint8_t j1, j2;
    } cases[] = {
        {L"", 0xFF, 0x0F},
        {L"--j2 0", 0xFF, 0x00},
        {L"--j1 0", 0x00, 0x0F},
        {L"--j1 0 --j2 0", 0x00, 0x00},
        {L"--j1 255 --j2 15", 0xFF, 0x0F},
        {L"--j1 00255 --j2 015", 0xFF, 0x0F},
        {L"--j1 0xFF --j2 0x0F", 0xFF, 0x0F},
        {L"--j1 0Xff --j2 0xf", 0xFF, 0x0F},
        {L"--j1 0x0 --j2 0x00", 0x00, 0x00},
        {L"--j1 0x00000000A5 --j2 0x5", 0xA5, 0x05},
        {L"--j1 0b11111111 --j2 0b1111", 0xFF, 0x0F},
        {L"--j1 0B0 --j2 0b0000", 0x00, 0x00},
        {L"--j1 0b10100101 --j2 0b1010", 0xA5, 0x0A},
        {L"--j2 0b0101 --j1 0xA5", 0xA5, 0x05},
        {L"--j1=165 --j2=10", 0xA5, 0x0A},
    };
    // The simulated inputs are fixed at 0x5A and 0x03, whatever levels are sent, so every case
    // expects the same printed lines.
    ASSERT_TRUE(sim_start("board j1_drive=0xFF j1_level=0x5A j2_drive=0x0F j2_level=0x03"));
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.arguments).c_str());
        sim_clear_record();
        const CliResult result = run_cli_exe(std::wstring(L"io ") + c.arguments);
        expect_done(result);
        EXPECT_EQ(result.out, crlf_lines({"J1 input: 0x5a(01011010)", "J2 input: 0x03(00000011)"}));
        // Both levels travel in a single report, J1's after the byte 0x01 and J2's after 0x02,
        // even if only one was given.
        EXPECT_EQ(reports_sent(), std::vector<std::vector<uint8_t>>{
                                      command_report({0x20, 0x01, c.j1, 0x02, c.j2})});
    }
}

TEST(MissingBoard, PastTheLastBoardEveryCommandEndsWithOneAndOpensNothing)
{
    // With two boards, 2 is the first number past the end. 4294967295 is the largest 32-bit value,
    // and 4294967296 would become 0 if cut to 32 bits and wrongly select the first board. The
    // message repeats the argument as it was typed, and a name that fits no board is treated the
    // same way.
    const struct {
        const wchar_t *arguments;
        const char *number;
    } cases[] = {
        {L"config --board 2", "2"},       {L"configure --board 2 --pullup on", "2"},
        {L"io --board 2", "2"},           {L"watch --board 2", "2"},
        {L"watch --board 2 --csv", "2"},  {L"io --board 4294967295", "4294967295"},
        {L"io --board 4294967296", "4294967296"}, {L"config --board no-such", "no-such"},
    };
    ASSERT_TRUE(sim_start("board\nboard\n"));
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.arguments).c_str());
        sim_clear_record();
        const CliResult result = run_cli_exe(c.arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string("kestrum-cli: there is no board ") + c.number +
                                  " (2 found)\r\n");
        EXPECT_TRUE(reports_sent().empty());
        // Only discovery's probes: each board opened once and closed.
        EXPECT_EQ(opens_of(0), 1u);
        // Discovery goes through all boards before the argument is judged, so the second one is
        // probed too.
        EXPECT_EQ(opens_of(1), 1u);
        EXPECT_EQ(sim_wait_open_handles(0), 0);
    }
}

TEST(MissingBoard, NoBoardAtAllEndsWithOne)
{
    ASSERT_TRUE(sim_start(""));
    // Without --board the command asks for board 0, which is the number in the message. An empty
    // list is an error here, unlike for the list command.
    const CliResult result = run_cli_exe(L"config");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kestrum-cli: there is no board 0 (0 found)\r\n");
}

// Found by discovery, refused at the open: its capabilities can't be read.
TEST(MissingBoard, BoardThatCantBeOpenedEndsWithOne)
{
    const wchar_t *const commands[] = {L"config", L"configure --j1-dir 1", L"io", L"watch"};
    // The board still counts as found, so the message says that it could not be opened instead of
    // that there is none, with the same exit code 1.
    ASSERT_TRUE(sim_start("board caps_fail=1"));
    for (const wchar_t *command : commands) {
        SCOPED_TRACE(testing::Message() << std::wstring(command).c_str());
        const CliResult result = run_cli_exe(command);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "kestrum-cli: board 0 could not be opened\r\n");
        // The failure comes before any exchange, so even configure has sent nothing.
        EXPECT_TRUE(reports_sent().empty());
        EXPECT_EQ(sim_wait_open_handles(0), 0);
    }
}

// Every reply comes a byte short, so no exchange succeeds.
TEST(SilentBoard, FailedExchangeEndsWithThreeAndTheConnectionClosed)
{
    // Each case expects exactly one report, so a failed exchange isn't tried again. For configure
    // that is the 0xF8 read: without its answer there is nothing to merge the new values into, and
    // no 0xF9 follows. For watch the first failure ends the run, and a level not given is still
    // sent as its default, 0xFF or 0x0F.
    const struct {
        const wchar_t *arguments;
        const char *message;
        std::vector<std::vector<uint8_t>> reports;
    } cases[] = {
        {L"config", "board 0 did not answer", {command_report({0xF8})}},
        {L"configure --pullup off", "board 0 did not answer; nothing was written",
         {command_report({0xF8})}},
        {L"io --j1 1", "board 0 did not answer", {command_report({0x20, 1, 1, 2, 0x0F})}},
        {L"watch --j2 2", "board 0 did not answer", {command_report({0x20, 1, 0xFF, 2, 2})}},
        {L"watch --csv", "board 0 did not answer", {command_report({0x20, 1, 0xFF, 2, 0x0F})}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.arguments).c_str());
        ASSERT_TRUE(sim_start("board short_read=1"));
        const CliResult result = run_cli_exe(c.arguments);
        // Code 3 tells a board that was opened but didn't answer from one that is missing or can't
        // be opened, which gives 1.
        EXPECT_EQ(result.exit_code, 3);
        // This holds for watch --csv too: no line of any kind comes out before the first exchange
        // has succeeded.
        EXPECT_EQ(result.out, "") << "nothing is printed for a failed exchange";
        EXPECT_EQ(result.err, std::string("kestrum-cli: ") + c.message + "\r\n");
        EXPECT_EQ(reports_sent(), c.reports);
        EXPECT_EQ(sim_wait_open_handles(0), 0);
    }
}

}  // namespace
