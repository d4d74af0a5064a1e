// The board server's command language and record, natively, over ways in of the test's own:
// what each command answers, what it asks of the ways in, and the record's lines. The same
// code runs in both board servers; only the functions below differ.
#include "server_commands.h"
#include "server_record.h"
#include "usb_gadget.h"

#include <gtest/gtest.h>

namespace {

// The test's server: a clock it sets, a record file it reads, ways in that log what they are
// asked and fail when told to.
struct FakeServer {
    int64_t now_us = 0;
    // Grows with each line written. The clear command does not shorten it.
    std::string record_file;
    // One text entry per call, in order, so that a test can compare both what was asked and the
    // sequence.
    std::vector<std::string> calls;
    std::string refuse;          // ways_check_settings refuses with this reason when set
    // Makes ways_make_devices return false and give out no device. The calls are logged all the
    // same.
    bool make_fails = false;
};

// Global because the server code calls the free functions below, which have no other way to reach
// the test's state.
FakeServer fake;

// The boards, the record and the fake are globals that outlive a test, so each test must start by
// emptying them. Otherwise board numbers would not begin at 0.
class ServerCommands : public testing::Test {
protected:
    void SetUp() override
    {
        // The list holds plain pointers, so the boards have to be deleted before it is cleared.
        for (Board *board : server_boards)
            delete board;
        server_boards.clear();
        record_clear();
        fake = FakeServer();
        server_session = "s";
    }
};

// Runs a command and returns its whole answer.
std::string run(const std::string &line)
{
    // Dropped here. The test of quit calls run_command itself to see the flag.
    bool quit = false;
    return run_command(line, quit);
}

} // namespace

// The tests run commands on one thread, so there is nothing to keep apart.
void server_lock() {}
void server_unlock() {}
int64_t server_now_us() { return fake.now_us; }
void server_write_record(const std::string &line) { fake.record_file += line; }

std::string server_board_path(int index, int generation)
{
    return "path" + std::to_string(index) + "." + std::to_string(generation);
}

bool server_same_path(const std::string &named, const std::string &path)
{
    return named == path;
}

bool ways_check_settings(const BoardModel &model, std::string &error)
{
    // An empty reason means accepted, and it also leaves error empty.
    error = fake.refuse;
    return fake.refuse.empty();
}

void ways_board_plugged(Board &board)
{
    fake.calls.push_back("plugged " + std::to_string(board.index));
}

// Gives a name to each plugged board that has none and leaves existing names alone, so asking
// twice is harmless. The list must not be empty, because front() is read for the error text, which
// is filled in even on success.
bool ways_make_devices(const std::vector<Board *> &boards, std::string &error)
{
    for (Board *board : boards) {
        fake.calls.push_back("make " + std::to_string(board->index));
        if (!fake.make_fails && board->plugged && board->device.empty())
            board->device = "dev" + std::to_string(board->index);
    }
    error = "board " + std::to_string(boards.front()->index) + ": no device";
    return !fake.make_fails;
}

// The device name comes as its own argument. For a board that was already unplugged it is empty,
// which leaves two spaces in a row in the log entry.
void ways_board_unplugged(Board &board, const std::string &device, bool was_plugged)
{
    fake.calls.push_back("unplugged " + std::to_string(board.index) + " " + device + " " +
                         std::to_string(was_plugged));
}

// By the time of this call the board holds the new settings, and before is the copy of the old
// ones. The product IDs are logged in decimal.
void ways_settings_changed(Board &board, const BoardModel &before)
{
    fake.calls.push_back("changed " + std::to_string(board.index) + " " +
                         std::to_string(before.pid) + "->" + std::to_string(board.model.pid));
}

// The ways in hear of a board being plugged before they are asked for its device. A size_query
// left unset is listed as -1, since 0 is a value that can be set.
TEST_F(ServerCommands, AddedBoardsAreListedWithTheirDevices)
{
    EXPECT_EQ(run("add pid=0x0121 detail_fail=1"), "0\nok\n");
    EXPECT_EQ(run("add size_query=2"), "1\nok\n");
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"plugged 0", "make 0", "plugged 1", "make 1"}));
    EXPECT_EQ(run("list"), "0 path0.0 plugged=1 detail_fail=1 size_query=-1\n"
                           "1 path1.0 plugged=1 detail_fail=0 size_query=2\n"
                           "ok\n");
    EXPECT_EQ(run("devices"), "0 dev0\n1 dev1\nok\n");
    EXPECT_EQ(run("attr path0.0"), "board=0 vid=0x1352 pid=0x121 version=0x100 inlen=65 "
                                   "outlen=65 caps_fail=0 short_write=0 serial=0001\nok\n");
    EXPECT_EQ(run("state 1"), "pullup=0x00 j1dir=0xFF j2dir=0x0F pending_pullup=-1 "
                              "pending_j1dir=-1 pending_j2dir=-1 j1_output=0x00 j2_output=0x00 "
                              "j1_input=0xFF j2_input=0x0F plugged=1 generation=0 path=path1.0 "
                              "device=dev1 unsent=0\nok\n");
    EXPECT_EQ(run("handles"), "0\nok\n");
}

// Board 0 exists, so the number errors come from the number given. Board numbers are plain
// decimal: 0x0 does not find board 0.
TEST_F(ServerCommands, BadCommandsAreRefusedWithTheReason)
{
    run("add");
    const struct {
        const char *command, *answer;
    } cases[] = {
        {"bogus 0", "error unknown command 'bogus'\n"},
        {"", "error unknown command ''\n"},
        {"state 9", "error no board '9'\n"},
        {"state", "error no board ''\n"},
        {"unplug -1", "error no board '-1'\n"},
        {"plug 0x0", "error no board '0x0'\n"},
        {"record 1", "error no board '1'\n"},
        {"handles x", "error no board 'x'\n"},
        {"set 0 vid=0x10000", "error bad value in 'vid=0x10000'\n"},
        {"set 0 colour=red", "error unknown setting 'colour=red'\n"},
        {"add inlen=big", "error bad value in 'inlen=big'\n"},
        {"replug 0 sideways", "error replug takes only 'moved'\n"},
        {"attr path9.0", "error no board at path9.0\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.command), c.answer) << c.command;
    // The refused add left no board behind.
    EXPECT_EQ(server_boards.size(), 1u);
}

// pullup=1 stands before the bad pid, so keeping it would show that settings were applied one by
// one. The ways in must not be told of a refused change either.
TEST_F(ServerCommands, SetChangesAllOrNothingAndTellsTheWaysIn)
{
    run("add");
    fake.calls.clear();
    EXPECT_EQ(run("set 0 pullup=1 pid=0x10000"), "error bad value in 'pid=0x10000'\n");
    EXPECT_EQ(server_boards[0]->model.pullup, 0);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(run("set 0 pullup=1 pid=0x0121"), "ok\n");
    EXPECT_EQ(server_boards[0]->model.pullup, 1);
    // 288 is the default 0x0120 and 289 is 0x0121, which shows that both the old and the new
    // settings reach the ways in.
    EXPECT_EQ(fake.calls, std::vector<std::string>{"changed 0 288->289"});

    // What the ways in refuse is refused whole as well, by add too.
    fake.refuse = "caps_fail does not act here";
    EXPECT_EQ(run("set 0 pullup=0 caps_fail=1"), "error caps_fail does not act here\n");
    EXPECT_EQ(server_boards[0]->model.pullup, 1);
    EXPECT_EQ(run("add caps_fail=1"), "error caps_fail does not act here\n");
    EXPECT_EQ(server_boards.size(), 1u);
}

// Repeating a command answers ok without a second record line. The ways in do hear of the second
// unplug, with no device and was_plugged 0. A second plug does not announce the board again but
// does ask for its device again, so a plug can be repeated to retry a device.
TEST_F(ServerCommands, UnplugAndPlugAreRecordedOnceAndReachTheWaysIn)
{
    run("add");
    run("add");
    fake.calls.clear();
    fake.now_us = 1500;
    EXPECT_EQ(run("unplug 1"), "ok\n");
    EXPECT_EQ(run("unplug 1"), "ok\n");
    EXPECT_EQ(run("devices"), "0 dev0\nok\n");
    fake.now_us = 2750;
    EXPECT_EQ(run("plug 1"), "ok\n");
    EXPECT_EQ(run("plug 1"), "ok\n");
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"unplugged 1 dev1 1", "unplugged 1  0",
                                                    "plugged 1", "make 1", "make 1"}));
    // The two adds leave no lines: the record holds just the unplug and the plug, at the clock's
    // microseconds.
    EXPECT_EQ(run("record"), "1500 1 unplug\n2750 1 plug\nok\n");
    EXPECT_EQ(run("record 0"), "ok\n");
    EXPECT_EQ(run("devices"), "0 dev0\n1 dev1\nok\n");
}

// The write lands in the pending fields, and the replug both puts it to use and sets those back to
// -1.
TEST_F(ServerCommands, AConfigurationWrittenTakesEffectAtTheReplug)
{
    run("add");
    Board &board = *server_boards[0];
    // As a way in hands the board a write-configuration report.
    Report output(65, 0);
    output[1] = 0xF9;
    output[3] = 0x01;
    output[6] = 0x33;
    output[7] = 0x05;
    std::vector<Report> replies;
    answer_report(output, 0, board.model, replies);
    std::string state = run("state 0");
    EXPECT_EQ(state.find("pullup=0x00 j1dir=0xFF j2dir=0x0F pending_pullup=0x01 "
                         "pending_j1dir=0x33 pending_j2dir=0x05 "), 0u) << state;
    // With 'moved' the generation goes up by one, so the old path stops naming the board.
    EXPECT_EQ(run("replug 0 moved"), "ok\n");
    state = run("state 0");
    EXPECT_EQ(state.find("pullup=0x01 j1dir=0x33 j2dir=0x05 pending_pullup=-1 "
                         "pending_j1dir=-1 pending_j2dir=-1 "), 0u) << state;
    EXPECT_NE(state.find(" generation=1 path=path0.1 "), std::string::npos) << state;
    EXPECT_EQ(run("attr path0.0"), "error no board at path0.0\n");
    run("unplug 0");
    // An unplugged board keeps its path, so the error differs from the one for a path that names
    // no board.
    EXPECT_EQ(run("attr path0.1"), "error board 0 is unplugged\n");
}

// A line is the time, the board, the event and, if a report is given, its bytes as two lowercase
// hex digits each: 0x00, 0x20, 0xAB, 0xFF become 0020abff. A null report ends the line after the
// event.
TEST_F(ServerCommands, TheRecordHoldsEachEventOnceInItsLineFormat)
{
    run("add");
    run("add");
    fake.now_us = 12;
    record_event(0, "open", nullptr);
    fake.now_us = 1234567;
    const Report report = {0x00, 0x20, 0xAB, 0xFF};
    record_event(1, "out", &report);
    const std::string lines = "12 0 open\n1234567 1 out 0020abff\n";
    EXPECT_EQ(run("record"), lines + "ok\n");
    EXPECT_EQ(run("record 1"), "1234567 1 out 0020abff\nok\n");
    EXPECT_EQ(fake.record_file, lines);
    EXPECT_EQ(run("clear"), "ok\n");
    EXPECT_EQ(run("record"), "ok\n");
    // clear empties the record in memory and leaves the lines already written to the file.
    EXPECT_EQ(fake.record_file, lines);
}

// The add answers with an error but the board stays: plug and replug still find board 0 and fail
// on its device, not on its number.
TEST_F(ServerCommands, AFailedDeviceIsAnError)
{
    fake.make_fails = true;
    EXPECT_EQ(run("add"), "error board 0: no device\n");
    run("unplug 0");
    EXPECT_EQ(run("plug 0"), "error board 0: no device\n");
    EXPECT_EQ(run("replug 0"), "error board 0: no device\n");
    EXPECT_EQ(run("devices"), "ok\n");
}

TEST_F(ServerCommands, QuitIsLeftToTheTransport)
{
    bool quit = false;
    EXPECT_EQ(run_command("quit", quit), "ok\n");
    EXPECT_TRUE(quit);
    // run_command sets the flag on each call, so a true left from the call before turns false
    // again.
    EXPECT_EQ(run_command("list", quit), "ok\n");
    EXPECT_FALSE(quit);
}

// Blank lines and comments add no board but still count as lines, so the number given matches the
// file.
TEST_F(ServerCommands, ConfigFilesAddBoardsWithoutDevicesOrNameTheBadLine)
{
    int line = 0;
    std::string why;
    EXPECT_TRUE(add_config_boards("# two boards\n\nboard pid=0x0121  # the second kind\n"
                                  "board animate=100\n",
                                  line, why));
    ASSERT_EQ(server_boards.size(), 2u);
    EXPECT_EQ(server_boards[0]->model.pid, 0x0121);
    EXPECT_EQ(server_boards[1]->model.animate, 100);
    // No "make" entries: adding from a config leaves the devices for the caller to ask for.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"plugged 0", "plugged 1"}));

    EXPECT_FALSE(add_config_boards("board\nboard delay_ms=-1\nboard\n", line, why));
    EXPECT_EQ(line, 2);
    EXPECT_EQ(why, "bad value in 'delay_ms=-1'\n");
    EXPECT_FALSE(add_config_boards("\nbored pid=1\n", line, why));
    EXPECT_EQ(line, 2);
    EXPECT_EQ(why, "expected 'board'\n");
}

// A plain TEST, since usb_check_settings works from the model alone and needs none of the server's
// state. The length limits are tried on both sides: inlen 1025 is taken and 1026 refused, outlen 2
// is taken and 1 refused. size_query=0 counts as set, because unset is -1.
TEST(ServerUsb, TheGadgetRefusesWhatOnlyTheStandinsMake)
{
    const struct {
        const char *settings;
        bool taken;
    } cases[] = {
        {"", true},
        {"inlen=1025 outlen=2 vid=0x046D bad_echo=5 delay_ms=300 animate=50", true},
        {"stray_ms=1 stall_out=1", true},
        {"noopen=1", false},
        {"detail_fail=1", false},
        {"size_query=0", false},
        {"caps_fail=1", false},
        {"short_write=1", false},
        {"short_read=1", false},
        {"inlen=1026", false},
        {"outlen=1", false},
    };
    for (const auto &c : cases) {
        BoardModel model;
        std::string error;
        // The settings must be valid for a board model first, so that a refusal on the next line
        // can come only from the gadget's own check.
        ASSERT_TRUE(apply_settings(c.settings, model, error)) << error;
        EXPECT_EQ(usb_check_settings(model, error), c.taken) << c.settings;
        if (!c.taken) {
            EXPECT_FALSE(error.empty()) << c.settings;
        }
    }
}
