// The three board commands: the bytes they send and where the reply bytes land in PortState.
#include "board_commands.h"
#include "sim_client.h"
#include "watchdog.h"

#include <string>
#include <vector>

namespace {

// The command a board received, without the report ID.
std::vector<uint8_t> last_command(int board)
{
    // Takes the newest output report the board recorded, so call it before another command goes
    // out. A board that got nothing yields an empty vector, which equals no padded command and so
    // fails the comparison.
    const std::vector<SimEvent> outputs = sim_outputs(board);
    if (outputs.empty())
        return {};
    const std::vector<uint8_t> &report = outputs.back().bytes;
    // The first byte is the report ID. The report must hold at least COMMAND_LENGTH bytes after
    // it, as the range is not checked.
    return std::vector<uint8_t>(report.begin() + 1, report.begin() + 1 + COMMAND_LENGTH);
}

std::vector<uint8_t> command_of(std::initializer_list<uint8_t> head)
{
    // Zero padding makes each comparison cover the bytes a command leaves unused too. The head
    // must fit in COMMAND_LENGTH, since std::copy checks no bounds.
    std::vector<uint8_t> command(COMMAND_LENGTH, 0);
    std::copy(head.begin(), head.end(), command.begin());
    return command;
}

// Wider than a byte, so no value taken from a single reply byte can equal it, and a field that
// still holds it was not written.
constexpr uint32_t UNTOUCHED = 0xDEADBEEF;

PortState untouched_state()
{
    return {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
}

TEST(Commands, PollPortsSendsBothOutputsAndStoresBothInputs)
{
    struct Case {
        // The last case mixes both sources. 0x1A5 is sent as 0xA5; the low four J1 lines are
        // inputs driven to 0 and the high four read back 0xA, giving 0xA0. For J2, 0x0A keeps bit
        // 3 on the output lines and the two input lines read 1, giving 0x09.
        uint32_t j1_output, j2_output;
        const char *board;
        uint32_t j1_input, j2_input;
    };
    // Inputs driven from outside, outputs read back, and only the low byte of a field is sent.
    const Case cases[] = {
        {0xFF, 0x0F, "j1dir=0xFF j2dir=0x0F j1_drive=0xFF j1_level=0x3C j2_drive=0x0F j2_level=0x05",
         0x3C, 0x05},
        {0x00, 0x00, "j1dir=0x00 j2dir=0x00", 0x00, 0x00},
        {0xA5, 0x0A, "j1dir=0x00 j2dir=0x00", 0xA5, 0x0A},
        {0x1A5, 0x10A, "j1dir=0x0F j2dir=0x03 j1_drive=0x0F j1_level=0x00 j2_drive=0x03 j2_level=0x01",
         0xA0, 0x09},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.board);
        ASSERT_TRUE(sim_start(""));
        const int board = sim_add_board(c.board);
        BoardConnection connection;
        ASSERT_NE(open_connection(connection, sim_device_path(board).c_str()), nullptr);
        PortState state = untouched_state();
        ASSERT_TRUE(poll_ports(connection, c.j1_output, c.j2_output, state.j1_input, state.j2_input));
        // The casts cut the expected bytes as the command must: 0x10A becomes 0x0A.
        EXPECT_EQ(last_command(board), command_of({CMD_PORT_IO, 0x01, uint8_t(c.j1_output), 0x02,
                                                   uint8_t(c.j2_output)}));
        EXPECT_EQ(state.j1_input, c.j1_input);
        // Only the low four bits are fixed by the cases; the upper ones are left open.
        EXPECT_EQ(state.j2_input & 0x0F, c.j2_input);
        // Holds the whole field to one byte, which also fails if it was never written.
        EXPECT_LE(state.j2_input, 0xFFu);
        // Nothing else of PortState is written.
        EXPECT_EQ(state.j1_direction, UNTOUCHED);
        EXPECT_EQ(state.j2_direction, UNTOUCHED);
        EXPECT_EQ(state.pullup, UNTOUCHED);
        EXPECT_EQ(state.j1_output, UNTOUCHED);
        EXPECT_EQ(state.j2_output, UNTOUCHED);
        sim_stop();
    }
}

TEST(Commands, ReadConfigSendsTheBareCommandAndStoresBytesTwoFiveAndSix)
{
    struct Case { const char *board; uint32_t pullup, j1_direction, j2_direction; };
    // The three values differ within the first two cases, so fields stored in each other's place
    // would show. 0xF5 also checks that the upper bits of the J2 direction are kept.
    const Case cases[] = {
        {"pullup=0x00 j1dir=0xFF j2dir=0x0F", 0x00, 0xFF, 0x0F},
        {"pullup=0x02 j1dir=0xA5 j2dir=0xF5", 0x02, 0xA5, 0xF5},
        {"pullup=0x01 j1dir=0x00 j2dir=0x00", 0x01, 0x00, 0x00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.board);
        ASSERT_TRUE(sim_start(""));
        const int board = sim_add_board(c.board);
        BoardConnection connection;
        ASSERT_NE(open_connection(connection, sim_device_path(board).c_str()), nullptr);
        PortState state = untouched_state();
        ASSERT_TRUE(read_config(connection, state.j1_direction, state.j2_direction, state.pullup));
        EXPECT_EQ(last_command(board), command_of({CMD_READ_CONFIG}));
        EXPECT_EQ(state.pullup, c.pullup);
        EXPECT_EQ(state.j1_direction, c.j1_direction);
        EXPECT_EQ(state.j2_direction, c.j2_direction);
        EXPECT_EQ(state.j1_input, UNTOUCHED);
        EXPECT_EQ(state.j1_output, UNTOUCHED);
        // Reading leaves the connection open, unlike write_config.
        EXPECT_NE(connection.handle, nullptr);
        sim_stop();
    }
}

TEST(Commands, WriteConfigSendsItAtTheReadPositionsAndClosesTheConnection)
{
    // The starting settings all differ from those written below, so the final read can't pass on
    // the old ones.
    ASSERT_TRUE(sim_start("board pullup=0x00 j1dir=0xFF j2dir=0x0F\n"));
    BoardConnection connection;
    ASSERT_NE(open_connection(connection, sim_device_path(0).c_str()), nullptr);
    EXPECT_TRUE(write_config(connection, 0x13C, 0xF5, 0x02));
    // Pull-up goes to byte 2, J1 direction to byte 5 and J2 direction to byte 6, counting the
    // command as byte 0. 0x13C is cut to 0x3C.
    EXPECT_EQ(last_command(0), command_of({CMD_WRITE_CONFIG, 0, 0x02, 0, 0, 0x3C, 0xF5}));
    EXPECT_EQ(connection.handle, nullptr);
    EXPECT_EQ(connection.output_report, nullptr);
    EXPECT_EQ(sim_wait_open_handles(0, 0), 0);

    // The board takes it after a replug, and reading it back gives what was written.
    sim_command("replug 0");
    // The same object is opened again, so closing must leave it fit for reuse.
    ASSERT_NE(open_connection(connection, sim_device_path(0).c_str()), nullptr);
    PortState state = untouched_state();
    ASSERT_TRUE(read_config(connection, state.j1_direction, state.j2_direction, state.pullup));
    EXPECT_EQ(state.j1_direction, 0x3Cu);
    EXPECT_EQ(state.j2_direction, 0xF5u);
    EXPECT_EQ(state.pullup, 0x02u);
}

TEST(Commands, WriteConfigClosesTheConnectionEvenWhenItsExchangeFails)
{
    struct Case { const char *board; bool unplug_after_open; };
    const Case cases[] = {
        {"board short_write=1\n", false},
        {"board short_read=1 inlen=66\n", false},
        {"board\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.board) + (c.unplug_after_open ? " unplugged" : ""));
        ASSERT_TRUE(sim_start(c.board));
        BoardConnection connection;
        ASSERT_NE(open_connection(connection, sim_device_path(0).c_str()), nullptr);
        // Unplugged only after the open, so that the exchange is what fails.
        if (c.unplug_after_open)
            sim_command("unplug 0");
        // Starts as true, so that false can only come from the call.
        bool answered = true;
        finishes_within(5000, [&] { answered = write_config(connection, 0x00, 0x00, 0x01); });
        EXPECT_FALSE(answered);
        EXPECT_EQ(connection.handle, nullptr);
        EXPECT_EQ(connection.output_report, nullptr);
        EXPECT_EQ(connection.input_report, nullptr);
        EXPECT_EQ(sim_wait_open_handles(0, 0), 0);
        sim_stop();
    }
}

TEST(Commands, AFailedExchangeLeavesThePortStateAsItWas)
{
    // The board's settings are real, nonzero values, so any taken from the short reply would
    // replace the marker.
    ASSERT_TRUE(sim_start("board short_read=1 inlen=66 pullup=0x01 j1dir=0x12 j2dir=0x03\n"));
    BoardConnection connection;
    ASSERT_NE(open_connection(connection, sim_device_path(0).c_str()), nullptr);
    PortState state = untouched_state();
    bool answered = true;
    finishes_within(5000, [&] {
        answered = read_config(connection, state.j1_direction, state.j2_direction, state.pullup);
    });
    EXPECT_FALSE(answered);
    // Runs on the connection whose last exchange has just failed, so the second command is tried
    // without a reopen.
    finishes_within(5000, [&] {
        answered = poll_ports(connection, 0xFF, 0x0F, state.j1_input, state.j2_input);
    });
    EXPECT_FALSE(answered);
    EXPECT_EQ(state.j1_direction, UNTOUCHED);
    EXPECT_EQ(state.j2_direction, UNTOUCHED);
    EXPECT_EQ(state.pullup, UNTOUCHED);
    EXPECT_EQ(state.j1_input, UNTOUCHED);
    EXPECT_EQ(state.j2_input, UNTOUCHED);
    // Neither closes the connection.
    EXPECT_NE(connection.handle, nullptr);
}

} // namespace
