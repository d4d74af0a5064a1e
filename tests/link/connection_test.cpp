// The connection and the report exchange, against the simulated board.
#include "board_commands.h"
#include "board_connection.h"
#include "process_figures.h"
#include "sim_client.h"
#include "watchdog.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The command starts as COMMAND_LENGTH zero bytes and only the first five are set, so its echo
// byte stays 0. The tests compare the echo byte of the reply with that 0. J1's output goes into
// byte 2 and J2's into byte 4.
std::vector<uint8_t> port_io_command(uint8_t j1_output, uint8_t j2_output)
{
    std::vector<uint8_t> command(COMMAND_LENGTH, 0);
    command[0] = CMD_PORT_IO;
    command[1] = 0x01;
    command[2] = j1_output;
    command[3] = 0x02;
    command[4] = j2_output;
    return command;
}

// Runs one port I/O exchange that must fail, and checks that it left the reply as it was.
void expect_exchange_fails_leaving_reply(BoardConnection &connection)
{
    const std::vector<uint8_t> command = port_io_command(0xFF, 0x0F);
    uint8_t reply[COMMAND_LENGTH];
    // Filling the reply with 0xEE makes a write by the failed exchange visible, unless it wrote
    // that same value.
    std::memset(reply, 0xEE, sizeof reply);
    // Starts as true so that the false expected below can only come from exchange itself.
    bool answered = true;
    // The result of finishes_within needs no check, because on a timeout it ends the whole test
    // process instead of returning.
    finishes_within(5000, [&] { answered = exchange(connection, command.data(), reply); });
    EXPECT_FALSE(answered);
    for (uint8_t b : reply)
        ASSERT_EQ(b, 0xEE);
}

// Checks the handle and both report buffers, since a failed open and a close must leave the same
// empty state.
void expect_closed(const BoardConnection &connection)
{
    EXPECT_EQ(connection.handle, nullptr);
    EXPECT_EQ(connection.output_report, nullptr);
    EXPECT_EQ(connection.input_report, nullptr);
}

TEST(Connection, OpensWithTheReportLengthsOfTheDeviceAndFramesCommands)
{
    struct Case { int inlen, outlen; };
    // The two lengths differ in the second and third case, so a connection that swapped them or
    // used one for both would fail.
    const Case cases[] = {{65, 65}, {65, 80}, {90, 65}};
    for (const Case &c : cases) {
        SCOPED_TRACE("inlen " + std::to_string(c.inlen) + " outlen " + std::to_string(c.outlen));
        ASSERT_TRUE(sim_start(""));
        const int board = sim_add_board("j1dir=0x00 j2dir=0x00 inlen=" + std::to_string(c.inlen) +
                                        " outlen=" + std::to_string(c.outlen));
        BoardConnection connection;
        ASSERT_NE(open_connection(connection, sim_device_path(board).c_str()), nullptr);
        EXPECT_EQ(connection.input_report_length, c.inlen);
        EXPECT_EQ(connection.output_report_length, c.outlen);
        ASSERT_NE(connection.output_report, nullptr);
        ASSERT_NE(connection.input_report, nullptr);

        const std::vector<uint8_t> command = port_io_command(0x5A, 0x06);
        uint8_t reply[COMMAND_LENGTH];
        ASSERT_TRUE(exchange(connection, command.data(), reply));
        // All lines are outputs, so the board reads back what it was sent.
        EXPECT_EQ(reply[0], CMD_PORT_IO);
        EXPECT_EQ(reply[1], 0x5A);
        // Only the low four bits are compared, the ones that the 0x06 sent for J2 can set.
        EXPECT_EQ(reply[2] & 0x0F, 0x06);
        EXPECT_EQ(reply[ECHO_BYTE], 0);

        const std::vector<SimEvent> outputs = sim_outputs(board);
        ASSERT_EQ(outputs.size(), 1u);
        // A report on the wire is one leading 0 (the HID report ID), then the command, then zeros
        // up to the board's output length. With outlen 80 that makes 80 bytes, even though the
        // command itself is no longer than with outlen 65.
        std::vector<uint8_t> expected = {0};
        expected.insert(expected.end(), command.begin(), command.end());
        expected.resize(size_t(c.outlen), 0);
        EXPECT_EQ(outputs[0].bytes, expected);

        close_connection(connection);
        expect_closed(connection);
        // Waits for the simulator to see the close before it is stopped, since the next case
        // starts a new one.
        EXPECT_EQ(sim_wait_open_handles(0, board), 0);
        sim_stop();
    }
}

TEST(Connection, RefusesDevicesWhoseReportsCannotCarryACommand)
{
    // 64 is one byte less than the 65 that the test above opens with. Each length is also made too
    // small on its own, so a check of just one of them would not pass. With caps_fail the lengths
    // can't be asked for at all.
    const char *cases[] = {"inlen=64", "outlen=64", "inlen=0", "outlen=0",
                           "inlen=0 outlen=0", "caps_fail=1"};
    for (const char *settings : cases) {
        SCOPED_TRACE(settings);
        ASSERT_TRUE(sim_start(""));
        const int board = sim_add_board(settings);
        BoardConnection connection;
        EXPECT_EQ(open_connection(connection, sim_device_path(board).c_str()), nullptr);
        expect_closed(connection);
        // The handle that was opened to ask for the lengths is closed again.
        EXPECT_EQ(sim_wait_open_handles(0, board), 0);
        // A refused device must not have been sent anything, not even a first command.
        EXPECT_TRUE(sim_outputs(board).empty());
        sim_stop();
    }
}

TEST(Connection, OpenFailsOnAnUnpluggedBoardAndOnAnUnknownPath)
{
    ASSERT_TRUE(sim_start("board\n"));
    BoardConnection connection;
    // The same connection object goes through both failed opens and the final good one, which
    // shows that a failed open leaves it fit for another try.
    EXPECT_EQ(open_connection(connection, L"\\\\.\\pipe\\kestrum-no-such-board"), nullptr);
    expect_closed(connection);

    // The path is taken while the board is still plugged in. It has to fail after the unplug and
    // work again, unchanged, after the plug.
    const std::wstring path = sim_device_path(0);
    sim_command("unplug 0");
    EXPECT_EQ(open_connection(connection, path.c_str()), nullptr);
    expect_closed(connection);

    sim_command("plug 0");
    EXPECT_NE(open_connection(connection, path.c_str()), nullptr);
}

TEST(Connection, CloseTwiceClosesOnce)
{
    ASSERT_TRUE(sim_start("board\n"));
    BoardConnection connection;
    ASSERT_NE(open_connection(connection, sim_device_path(0).c_str()), nullptr);
    // Makes sure that a handle is really open first, otherwise the count of 0 at the end would
    // prove nothing.
    EXPECT_EQ(sim_wait_open_handles(1, 0), 1);
    close_connection(connection);
    close_connection(connection);
    expect_closed(connection);
    EXPECT_EQ(sim_wait_open_handles(0, 0), 0);

    // The number of open handles shows that the board was closed but not how often, so the Close
    // events are counted. The record covers the whole test, so open_connection may not have opened
    // and closed an extra handle either.
    int closes = 0;
    for (const SimEvent &event : sim_record(0))
        closes += event.kind == SimEvent::Close;
    EXPECT_EQ(closes, 1);
}

TEST(Connection, DestroyingAnOpenConnectionClosesIt)
{
    ASSERT_TRUE(sim_start("board\n"));
    {
        // The inner scope ends the connection's life before the check, with no call to
        // close_connection, so the destructor has to do the closing.
        BoardConnection connection;
        ASSERT_NE(open_connection(connection, sim_device_path(0).c_str()), nullptr);
        EXPECT_EQ(sim_wait_open_handles(1, 0), 1);
    }
    EXPECT_EQ(sim_wait_open_handles(0, 0), 0);
}

TEST(Exchange, DropsReportsWithAnotherEchoByteHoweverMany)
{
    // The large counts rule out a small fixed number of retries: with 1000, exchange must read
    // past a thousand reports with a wrong echo byte before it gets to its own reply.
    for (int bad : {1, 2, 17, 1000}) {
        SCOPED_TRACE("bad_echo " + std::to_string(bad));
        ASSERT_TRUE(sim_start(""));
        const int board = sim_add_board("j1dir=0xFF j1_drive=0xFF j1_level=0xC3 bad_echo=" +
                                        std::to_string(bad));
        BoardConnection connection;
        ASSERT_NE(open_connection(connection, sim_device_path(board).c_str()), nullptr);
        const std::vector<uint8_t> command = port_io_command(0xFF, 0x0F);
        uint8_t reply[COMMAND_LENGTH] = {};
        bool answered = false;
        finishes_within(20000, [&] { answered = exchange(connection, command.data(), reply); });
        EXPECT_TRUE(answered);
        // All J1 lines are inputs here and driven to 0xC3, while the command sends 0xFF. Reading
        // 0xC3 shows that the reply holds the board's levels and not the bytes that were sent.
        EXPECT_EQ(reply[1], 0xC3);
        EXPECT_EQ(reply[ECHO_BYTE], 0);
        // One command went out however many reports came back.
        EXPECT_EQ(sim_outputs(board).size(), 1u);
        sim_stop();
    }
}

TEST(Exchange, ShortWriteFailsWithoutReadingAndLeavesReplyUntouched)
{
    ASSERT_TRUE(sim_start("board short_write=1\n"));
    BoardConnection connection;
    ASSERT_NE(open_connection(connection, sim_device_path(0).c_str()), nullptr);
    // The board answers no short report: a read after the write would never return.
    expect_exchange_fails_leaving_reply(connection);
    // A failed exchange reports false but does not close the connection, which is left to the
    // caller or the destructor.
    EXPECT_NE(connection.handle, nullptr);
}

TEST(Exchange, ShortReadFailsAndLeavesReplyUntouched)
{
    // With 66-byte reports a reply one byte short still carries its echo byte.
    ASSERT_TRUE(sim_start("board inlen=66 short_read=1\n"));
    BoardConnection connection;
    ASSERT_NE(open_connection(connection, sim_device_path(0).c_str()), nullptr);
    expect_exchange_fails_leaving_reply(connection);

    // The connection stays open and serves the next exchange once the board behaves.
    EXPECT_NE(connection.handle, nullptr);
    // The fault is switched off on the running board, so the next exchange uses the same handle
    // and buffers as the failed one.
    sim_set(0, "short_read=0");
    const std::vector<uint8_t> command = port_io_command(0xFF, 0x0F);
    uint8_t reply[COMMAND_LENGTH];
    bool answered = false;
    finishes_within(5000, [&] { answered = exchange(connection, command.data(), reply); });
    EXPECT_TRUE(answered);
    EXPECT_EQ(reply[0], CMD_PORT_IO);
}

TEST(Exchange, UnplugDuringAnExchangeEndsItWithFalse)
{
    // The 600 ms delay leaves a gap between the board getting the command and answering it, and
    // the unplug has to fall into that gap.
    ASSERT_TRUE(sim_start("board delay_ms=600\n"));
    BoardConnection connection;
    ASSERT_NE(open_connection(connection, sim_device_path(0).c_str()), nullptr);
    const std::vector<uint8_t> command = port_io_command(0xFF, 0x0F);
    uint8_t reply[COMMAND_LENGTH];
    std::memset(reply, 0xEE, sizeof reply);
    bool answered = true;
    // The unplugging needs its own thread because exchange blocks. It waits until the command has
    // reached the board, so the exchange is already under way when the board goes.
    std::thread unplug([] {
        ASSERT_TRUE(sim_wait_outputs(1, 0, 5000));
        sim_command("unplug 0");
    });
    finishes_within(10000, [&] { answered = exchange(connection, command.data(), reply); });
    // Joined before the checks, since destroying a std::thread that is still joinable ends the
    // program.
    unplug.join();
    EXPECT_FALSE(answered);
    EXPECT_EQ(reply[0], 0xEE);

    // Every later exchange fails at once as well, and the connection can still be closed.
    finishes_within(5000, [&] { answered = exchange(connection, command.data(), reply); });
    EXPECT_FALSE(answered);
    close_connection(connection);
    EXPECT_EQ(connection.handle, nullptr);
}

// A reply that never comes (Wine's HID stack was seen to lose one) ends the exchange with false
// once the transport's wait is over, not when the board answers, and the connection can close.
TEST(Exchange, AReplyThatNeverComesEndsTheExchangeWithFalse)
{
    // The board would answer after 8 s, but the helper's watchdog allows 5 s, so the exchange must
    // give up by itself before the reply is due.
    ASSERT_TRUE(sim_start("board delay_ms=8000\n"));
    BoardConnection connection;
    ASSERT_NE(open_connection(connection, sim_device_path(0).c_str()), nullptr);
    const int64_t start = now_us();
    expect_exchange_fails_leaving_reply(connection);
    // now_us counts microseconds, so the exchange must have lasted at least 1.5 s. Without this
    // lower bound, one that failed at once would pass too.
    EXPECT_GE(now_us() - start, 1500000) << "the exchange did not wait for the board";
    close_connection(connection);
    expect_closed(connection);
}

} // namespace
