// The simulated board's reports through the real CreateFileW, WriteFile and ReadFile: its
// answers to each command, the configuration it holds back until a replug, and its faults.
#include "board_model.h"
#include "hid_devices.h"
#include "sim_client.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <set>

namespace {

constexpr int ECHO = 63;

// Reply byte i of an input report.
uint8_t reply_byte(const Bytes &report, int i)
{
    return report.at(size_t(1 + i));
}

// Command byte i as a case lists it; 0 when it is not listed.
uint8_t command_byte(const std::vector<std::pair<int, uint8_t>> &command, int i)
{
    for (const auto &byte : command)
        if (byte.first == i)
            return byte.second;
    return 0;
}

// Starts a server with one board of the given settings and opens it.
void start_one_board(const std::string &settings, Device &board)
{
    ASSERT_TRUE(sim_start(("board " + settings + "\n").c_str()));
    ASSERT_TRUE(open_board(sim_device_path(0), board));
}

// Sends a command with the given echo byte and reads the first report that comes back.
void exchange(const Device &board, std::vector<std::pair<int, uint8_t>> command, uint8_t echo,
              Bytes &reply)
{
    command.push_back({ECHO, echo});
    const Bytes report = command_report(board, command);
    ASSERT_EQ(write_bytes(board, report), report.size());
    ASSERT_TRUE(read_bytes(board, reply));
}

} // namespace

TEST(SimReports, EachCommandIsAnsweredAtItsReplyBytes)
{
    struct Case {
        const char *what, *settings;
        std::vector<std::pair<int, uint8_t>> command;   // besides the echo byte
        uint8_t echo;
        std::vector<std::pair<int, uint8_t>> reply;     // besides the code and the echo
    } const cases[] = {
        {"all inputs, pull-ups on", "",
         {{0, 0x20}, {1, 0x01}, {2, 0x55}, {3, 0x02}, {4, 0x0A}}, 0x00, {{1, 0xFF}, {2, 0x0F}}},
        {"output lines read back their level", "j1dir=0x0F j2dir=0x03",
         {{0, 0x20}, {1, 0x01}, {2, 0xA5}, {3, 0x02}, {4, 0x04}}, 0x11, {{1, 0xAF}, {2, 0x07}}},
        {"undriven inputs read low with pull-ups off", "pullup=0x01",
         {{0, 0x20}, {2, 0xFF}, {4, 0x0F}}, 0x22, {{1, 0x00}, {2, 0x00}}},
        {"driven lines follow their level, the rest the pull-up",
         "j1_drive=0xF0 j1_level=0x50 j2_drive=0x03 j2_level=0x01",
         {{0, 0x20}}, 0x33, {{1, 0x5F}, {2, 0x0D}}},
        {"only bit 0 of the pull-up byte counts", "pullup=0x03 j1_drive=0x0F j1_level=0x0A "
                                                  "j2_drive=0x0C j2_level=0x04",
         {{0, 0x20}}, 0x44, {{1, 0x0A}, {2, 0x04}}},
        {"outputs ignore what drives them", "j1dir=0x00 j1_drive=0xFF j1_level=0x00",
         {{0, 0x20}, {2, 0x3C}, {4, 0x00}}, 0x55, {{1, 0x3C}, {2, 0x0F}}},
        {"read configuration", "pullup=0x02 j1dir=0x3C j2dir=0xF5",
         {{0, 0xF8}}, 0x5A, {{2, 0x02}, {5, 0x3C}, {6, 0xF5}}},
        {"write configuration carries nothing back", "",
         {{0, 0xF9}, {2, 0x01}, {5, 0x0F}, {6, 0x05}}, 0x66, {}},
        {"unknown command gets the echo only", "", {{0, 0x77}, {2, 0x12}}, 0x77, {}},
        {"longer reports", "inlen=80 outlen=72",
         {{0, 0x20}, {2, 0x00}}, 0x88, {{1, 0xFF}, {2, 0x0F}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Device board;
        start_one_board(c.settings, board);
        Bytes reply;
        exchange(board, c.command, c.echo, reply);
        ASSERT_EQ(reply.size(), board.caps.InputReportByteLength);
        EXPECT_EQ(reply[0], 0) << "report ID";
        EXPECT_EQ(reply_byte(reply, 0), c.command[0].second) << "command code";
        EXPECT_EQ(reply_byte(reply, ECHO), c.echo) << "echo byte";
        std::set<int> carried = {0, ECHO};
        for (const auto &byte : c.reply) {
            EXPECT_EQ(reply_byte(reply, byte.first), byte.second) << "reply byte " << byte.first;
            carried.insert(byte.first);
        }
        // Every other byte is filler, never 0, so that a reader of the wrong byte shows up.
        for (int i = 0; i + 1 < int(reply.size()); ++i) {
            if (!carried.count(i)) {
                EXPECT_NE(reply_byte(reply, i), 0) << "reply byte " << i;
            }
        }
        if (c.command[0].second == 0x20) {
            const SimBoardState state = sim_state(0);
            EXPECT_EQ(state.j1_output, command_byte(c.command, 2));
            EXPECT_EQ(state.j2_output, command_byte(c.command, 4));
        }
        close_board(board);
        sim_stop();
    }
}

TEST(SimReports, ReportsOfTheWrongLengthAreRecordedAndIgnored)
{
    struct Case {
        const char *settings;
        size_t length;
    } const cases[] = {{"", 64}, {"", 66}, {"", 1}, {"", 130}, {"outlen=72", 65}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.settings << " length " << c.length);
        Device board;
        start_one_board(c.settings, board);
        Bytes wrong(c.length, 0);
        wrong[std::min<size_t>(1, c.length - 1)] = 0x20;
        wrong.back() = 0xE1;
        // A pipe takes a write of any length; only the board can refuse it.
        EXPECT_EQ(write_bytes(board, wrong), c.length);
        // The board answers in order, so a reply to the wrong report would be read first.
        Bytes reply;
        exchange(board, {{0, 0x20}}, 0x99, reply);
        EXPECT_EQ(reply_byte(reply, ECHO), 0x99);
        const std::vector<SimEvent> outputs = sim_outputs(0);
        ASSERT_EQ(outputs.size(), 2u);
        EXPECT_EQ(outputs[0].bytes, wrong);
        EXPECT_EQ(outputs[1].bytes.size(), board.caps.OutputReportByteLength);
        close_board(board);
        sim_stop();
    }
}

TEST(SimReports, WrittenConfigurationTakesEffectOnlyAfterAReplug)
{
    Device board;
    start_one_board("pullup=0x00 j1dir=0xFF j2dir=0x0F", board);
    Bytes reply;
    exchange(board, {{0, 0xF9}, {2, 0x01}, {5, 0x0F}, {6, 0xF5}}, 0, reply);
    exchange(board, {{0, 0xF8}}, 0, reply);
    EXPECT_EQ(reply_byte(reply, 2), 0x00);
    EXPECT_EQ(reply_byte(reply, 5), 0xFF);
    EXPECT_EQ(reply_byte(reply, 6), 0x0F);
    SimBoardState state = sim_state(0);
    EXPECT_EQ(state.pullup, 0x00);
    EXPECT_EQ(state.pending_pullup, 0x01);
    EXPECT_EQ(state.pending_j1_direction, 0x0F);
    EXPECT_EQ(state.pending_j2_direction, 0xF5);
    // Pull-ups still on: the written "off" must not act yet.
    exchange(board, {{0, 0x20}}, 0, reply);
    EXPECT_EQ(reply_byte(reply, 1), 0xFF);

    sim_command("replug 0");
    close_board(board);
    ASSERT_TRUE(open_board(sim_device_path(0), board));
    exchange(board, {{0, 0xF8}}, 0, reply);
    EXPECT_EQ(reply_byte(reply, 2), 0x01);
    EXPECT_EQ(reply_byte(reply, 5), 0x0F);
    EXPECT_EQ(reply_byte(reply, 6), 0xF5);
    state = sim_state(0);
    EXPECT_EQ(state.pullup, 0x01);
    EXPECT_EQ(state.j1_direction, 0x0F);
    EXPECT_EQ(state.j2_direction, 0xF5);
    EXPECT_EQ(state.pending_pullup, -1);
    EXPECT_EQ(state.pending_j1_direction, -1);
    EXPECT_EQ(state.pending_j2_direction, -1);
    // Now in effect: J1 lines 4 to 7 are outputs, and undriven inputs read low.
    exchange(board, {{0, 0x20}, {2, 0x90}}, 0, reply);
    EXPECT_EQ(reply_byte(reply, 1), 0x90);
    close_board(board);
    sim_stop();
}

TEST(SimReports, StrayReportsWithAnotherEchoComeBeforeTheReply)
{
    for (int strays : {1, 4}) {
        SCOPED_TRACE(testing::Message() << strays << " stray reports");
        Device board;
        start_one_board("bad_echo=" + std::to_string(strays), board);
        for (uint8_t echo : {0x00, 0xC3}) {
            Bytes report;
            exchange(board, {{0, 0x20}}, echo, report);
            int before_reply = 0;
            while (reply_byte(report, ECHO) != echo) {
                ++before_reply;
                ASSERT_LE(before_reply, strays);
                ASSERT_TRUE(read_bytes(board, report));
            }
            EXPECT_EQ(before_reply, strays);
            EXPECT_EQ(reply_byte(report, 1), 0xFF);
            EXPECT_FALSE(report_pending(board, 50)) << "nothing comes after the reply";
        }
        close_board(board);
        sim_stop();
    }
}

TEST(SimReports, DelayHoldsTheReplyBack)
{
    for (int delay_ms : {0, 150}) {
        SCOPED_TRACE(testing::Message() << "delay_ms " << delay_ms);
        Device board;
        start_one_board("delay_ms=" + std::to_string(delay_ms), board);
        const DWORD start = GetTickCount();
        Bytes reply;
        exchange(board, {{0, 0xF8}}, 0, reply);
        const DWORD elapsed = GetTickCount() - start;
        // Wine's tick count and timers may run a little early: allow some slack below.
        if (delay_ms > 0) {
            EXPECT_GE(elapsed, DWORD(delay_ms - 20));
        } else {
            EXPECT_LT(elapsed, 100u);
        }
        close_board(board);
        sim_stop();
    }
}

TEST(SimReports, RepliesComeAtInlenOrShortOfItKeepingTheEchoInPlace)
{
    struct Case {
        const char *settings;
        size_t length;
    } const cases[] = {{"short_read=1", 64},  {"inlen=80 short_read=10", 70},
                       {"inlen=80 short_read=15", 65}, {"inlen=40", 40},
                       {"inlen=8 short_read=3", 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        Device board;
        start_one_board(c.settings, board);
        const Bytes report = command_report(board, {{0, 0x20}, {ECHO, 0x5C}});
        ASSERT_EQ(write_bytes(board, report), report.size());
        Bytes reply;
        ASSERT_TRUE(read_bytes(board, reply));
        EXPECT_EQ(reply.size(), c.length);
        if (c.length > 1 + ECHO) {
            EXPECT_EQ(reply_byte(reply, ECHO), 0x5C);
        }
        close_board(board);
        sim_stop();
    }
}

TEST(SimReports, ShortWriteReportsFewerBytesWritten)
{
    Device board;
    start_one_board("short_write=1", board);
    const Bytes report = command_report(board, {{0, 0x20}});
    // Wine's pipes write all or nothing: the short count is 0 (see simboard/README.md).
    EXPECT_LT(write_bytes(board, report), report.size());
    EXPECT_TRUE(sim_outputs(0).empty()) << "nothing reached the board";
    close_board(board);

    // The setting holds for handles opened while it is set; a new one after it is lifted writes
    // whole again.
    sim_set(0, "short_write=0");
    ASSERT_TRUE(open_board(sim_device_path(0), board));
    Bytes reply;
    exchange(board, {{0, 0x20}}, 0x31, reply);
    EXPECT_EQ(reply_byte(reply, ECHO), 0x31);
    close_board(board);
    sim_stop();
}

TEST(SimReports, UnplugFailsPendingReadsAndOpensUntilPlug)
{
    Device board;
    start_one_board("", board);
    const std::wstring path = sim_device_path(0);
    PendingRead pending;
    ASSERT_TRUE(start_pending_read(pending, board.handle));
    EXPECT_FALSE(pending_read_ended(pending, 100)) << "read waits";

    sim_command("unplug 0");
    ASSERT_TRUE(pending_read_ended(pending, 3000));
    EXPECT_FALSE(pending.result);
    const Bytes report = command_report(board, {{0, 0x20}});
    EXPECT_NE(write_bytes(board, report), report.size());
    Bytes reply;
    EXPECT_FALSE(read_bytes(board, reply, 100));
    close_board(board);

    EXPECT_EQ(open_path(path), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(sim_state(0).plugged);
    EXPECT_EQ(sim_open_handles(0), 0);

    sim_command("plug 0");
    EXPECT_TRUE(sim_state(0).plugged);
    ASSERT_TRUE(open_board(path, board));
    exchange(board, {{0, 0x20}}, 0x12, reply);
    EXPECT_EQ(reply_byte(reply, ECHO), 0x12);
    close_board(board);
    sim_stop();
}

TEST(SimReports, AMovedBoardComesBackUnderAnotherPath)
{
    Device board;
    start_one_board("", board);
    const std::wstring old_path = sim_device_path(0);
    sim_command("replug 0 moved");
    const std::wstring new_path = sim_device_path(0);
    EXPECT_NE(new_path, old_path);
    EXPECT_EQ(open_path(old_path), INVALID_HANDLE_VALUE);
    Bytes reply;
    EXPECT_FALSE(read_bytes(board, reply, 100)) << "the old handle is dead";
    close_board(board);
    ASSERT_TRUE(open_board(new_path, board));
    exchange(board, {{0, 0xF8}}, 0x07, reply);
    EXPECT_EQ(reply_byte(reply, ECHO), 0x07);
    HIDD_ATTRIBUTES attributes = {};
    EXPECT_TRUE(HidD_GetAttributes(board.handle, &attributes));
    EXPECT_EQ(attributes.VendorID, 0x1352);
    close_board(board);
    sim_stop();
}

TEST(SimReports, AnimatedInputsWalkWhileBeingPolled)
{
    Device board;
    start_one_board("animate=40 j1_drive=0xFF j2_drive=0x0F", board);
    std::set<int> seen;
    for (int poll = 0; poll < 6; ++poll) {
        Bytes reply;
        exchange(board, {{0, 0x20}}, 0, reply);
        const int j1 = reply_byte(reply, 1);
        EXPECT_EQ(j1 & (j1 - 1), 0) << "one line high at a time, got " << j1;
        EXPECT_NE(j1, 0);
        EXPECT_NE(reply_byte(reply, 2) & 0x0F, 0);
        seen.insert(j1);
        Sleep(50);
    }
    EXPECT_GE(seen.size(), 3u);
    close_board(board);
    sim_stop();
}

namespace {

// Reads the reports that come within window_ms, or until one carries echo (when until_echo);
// how many carried the stray echo, and whether the one with echo came.
struct Arrivals {
    int strays = 0, others = 0;
    bool echo_seen = false;
    Bytes last_stray;
};

Arrivals read_for(const Device &board, int window_ms, int echo = -1)
{
    Arrivals seen;
    const DWORD start = GetTickCount();
    Bytes report;
    while (GetTickCount() - start < DWORD(window_ms)) {
        if (!read_bytes(board, report, 50))
            continue;
        if (reply_byte(report, ECHO) == STRAY_ECHO) {
            ++seen.strays;
            seen.last_stray = report;
        } else if (reply_byte(report, ECHO) == echo) {
            seen.echo_seen = true;
            break;
        } else {
            ++seen.others;
        }
    }
    return seen;
}

} // namespace

TEST(SimReports, StrayReportsKeepComingAndRepliesStillCome)
{
    Device board;
    start_one_board("stray_ms=20 j1dir=0x0F", board);
    Device second;
    ASSERT_TRUE(open_board(sim_device_path(0), second));

    // Unasked, to every client that holds the board open.
    const Arrivals idle = read_for(board, 400);
    EXPECT_GE(idle.strays, 5) << "in 400 ms at one every 20 ms";
    EXPECT_EQ(idle.others, 0);
    ASSERT_FALSE(idle.last_stray.empty());
    EXPECT_EQ(reply_byte(idle.last_stray, 0), 0x20) << "a port reply's code";
    EXPECT_EQ(reply_byte(idle.last_stray, 1), 0x0F) << "the inputs now: pulled up, outputs low";
    EXPECT_EQ(reply_byte(idle.last_stray, 2), 0x0F);
    EXPECT_GE(read_for(second, 200).strays, 3) << "the second client";

    // A command's reply comes among them, and they go on after it.
    for (uint8_t echo : {0x00, 0x33}) {
        SCOPED_TRACE(testing::Message() << "echo " << int(echo));
        const Bytes command = command_report(board, {{0, 0x20}, {2, 0xA0}, {ECHO, echo}});
        ASSERT_EQ(write_bytes(board, command), command.size());
        const Arrivals reply = read_for(board, 2000, echo);
        EXPECT_TRUE(reply.echo_seen);
        EXPECT_EQ(reply.others, 0);
        const Arrivals after = read_for(board, 200);
        EXPECT_GE(after.strays, 3);
        EXPECT_EQ(reply_byte(after.last_stray, 1), 0xAF) << "the output levels just sent";
    }

    // Off at once on every connection.
    sim_set(0, "stray_ms=0");
    read_for(board, 100);
    read_for(second, 100);
    EXPECT_FALSE(report_pending(board, 150));
    EXPECT_FALSE(report_pending(second, 10));
    close_board(second);
    close_board(board);
    sim_stop();
}

TEST(SimReports, AClientThatDoesNotReadHoldsUpNeitherTheServerNorItsOwnReplies)
{
    ASSERT_TRUE(sim_start("board stray_ms=1\nboard\n"));
    Device idle, other;
    ASSERT_TRUE(open_board(sim_device_path(0), idle));
    ASSERT_TRUE(open_board(sim_device_path(1), other));
    // More than the pipe holds (64 KB, some 1,000 reports): the server's write to this client
    // waits, and the strays meanwhile are dropped.
    Sleep(2500);
    Bytes reply;
    exchange(other, {{0, 0xF8}}, 0x21, reply);
    EXPECT_EQ(reply_byte(reply, ECHO), 0x21) << "the other board answers meanwhile";
    EXPECT_TRUE(sim_state(0).plugged) << "and the server its commands";
    sim_set(0, "stray_ms=1000");

    // The client's own command is answered behind what queued up for it.
    const Bytes command = command_report(idle, {{0, 0xF8}, {ECHO, 0x42}});
    ASSERT_EQ(write_bytes(idle, command), command.size());
    int strays = 0;
    for (;;) {
        ASSERT_TRUE(read_bytes(idle, reply)) << "after " << strays << " strays";
        if (reply_byte(reply, ECHO) != STRAY_ECHO)
            break;
        ++strays;
    }
    EXPECT_EQ(reply_byte(reply, ECHO), 0x42);
    EXPECT_GT(strays, 100) << "a full pipe's worth came first";
    EXPECT_LT(strays, 1600) << "not every one of the 2,500 made: the rest were dropped";
    EXPECT_EQ(sim_state(0).unsent, 0);
    close_board(idle);
    close_board(other);
    sim_stop();
}

TEST(SimReports, ALateReplyKeepsItsTimeAndItsPlaceBeforeLaterReplies)
{
    // The program gives up on A after 1 s; the board answers A at 1.5 s, then B at once. B is
    // written either once A's reply is out (it waits to be read before B's) or before (A's
    // reply comes while B waits, then B's). delay_ms=0 set meanwhile leaves A's time alone.
    for (bool after_late_reply : {true, false}) {
        SCOPED_TRACE(after_late_reply ? "B written after the late reply went out"
                                      : "B written while the late reply is held back");
        Device board;
        start_one_board("delay_ms=1500", board);
        const DWORD start = GetTickCount();
        const Bytes a = command_report(board, {{0, 0xF8}, {ECHO, 0x0A}});
        ASSERT_EQ(write_bytes(board, a), a.size());
        EXPECT_FALSE(report_pending(board, 1000)) << "nothing within the program's second";
        EXPECT_EQ(sim_state(0).unsent, 1);
        sim_set(0, "delay_ms=0");
        if (after_late_reply) {
            ASSERT_TRUE(sim_wait_replies_sent(0, 3000));
            EXPECT_TRUE(report_pending(board, 0)) << "A's reply waits to be read";
        }
        const Bytes b = command_report(board, {{0, 0xF8}, {ECHO, 0x0B}});
        ASSERT_EQ(write_bytes(board, b), b.size());
        Bytes reply;
        ASSERT_TRUE(read_bytes(board, reply));
        EXPECT_EQ(reply_byte(reply, ECHO), 0x0A) << "A's reply first";
        // Wine's tick count may run a little early: some slack below.
        EXPECT_GE(GetTickCount() - start, 1450u) << "at A's own time";
        ASSERT_TRUE(read_bytes(board, reply, 500));
        EXPECT_EQ(reply_byte(reply, ECHO), 0x0B) << "then B's, without delay";
        EXPECT_EQ(sim_state(0).unsent, 0);
        close_board(board);
        sim_stop();
    }
}

TEST(SimReports, EachReplyIsDelayedFromItsOwnCommand)
{
    // Two commands back to back: both replies come a delay after their command, in order, not
    // one delay after the other.
    Device board;
    start_one_board("delay_ms=500", board);
    const DWORD start = GetTickCount();
    for (uint8_t echo : {0x01, 0x02}) {
        const Bytes command = command_report(board, {{0, 0x20}, {ECHO, echo}});
        ASSERT_EQ(write_bytes(board, command), command.size());
    }
    Bytes reply;
    for (uint8_t echo : {0x01, 0x02}) {
        ASSERT_TRUE(read_bytes(board, reply));
        EXPECT_EQ(reply_byte(reply, ECHO), echo);
    }
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 480u);
    EXPECT_LT(elapsed, 900u) << "one after the other would take 1000 ms";
    close_board(board);
    sim_stop();
}
