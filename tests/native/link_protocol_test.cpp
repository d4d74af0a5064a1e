// The portable board link on a scripted device: the framing, the echo, the report lengths, the
// three commands and the portable part of discovery. Built with AddressSanitizer and
// UndefinedBehaviorSanitizer.
#include "board_commands.h"
#include "board_discovery.h"
#include "board_transport.h"
#include "scripted_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// Wider than a byte, so no byte of a reply can equal it: a field that still holds this value was
// not written.
constexpr uint32_t UNTOUCHED = 0xDEADBEEF;

// Pads head with zeros to COMMAND_LENGTH, so a case lists only its leading bytes. head must not be
// longer than that, because std::copy doesn't check the room in command.
Bytes command_of(std::initializer_list<uint8_t> head)
{
    Bytes command(COMMAND_LENGTH, 0);
    std::copy(head.begin(), head.end(), command.begin());
    return command;
}

// A reply of the board: its bytes from byte 0, the echo byte 0.
Bytes reply_of(std::initializer_list<uint8_t> head)
{
    // The echo byte stays 0 only while head stops short of ECHO_BYTE or gives a 0 there.
    return command_of(head);
}

// A reply whose echo byte is not the command's.
Bytes wrong_echo(uint8_t echo, uint8_t first = 0x55)
{
    // Every byte but the echo is first, so a dropped report that leaked into a reply would show.
    // echo must not be 0, the value that marks an answer.
    Bytes reply(COMMAND_LENGTH, first);
    reply[ECHO_BYTE] = echo;
    return reply;
}

// Holds one connection on the global scripted_device. Tests with a table of cases call SetUp again
// for each case to start from a fresh script, so the connection has to be closed before that: the
// reset puts open_handles back to 0, and a later close would take it to -1.
class Protocol : public ::testing::Test {
protected:
    void SetUp() override { scripted_device = ScriptedDevice(); }
    void TearDown() override
    {
        // Closing comes before the count, so a test may end with its connection open. One that
        // closed it already loses nothing, since a second close does nothing.
        close_connection(connection);
        EXPECT_EQ(scripted_device.open_handles, 0) << "a device handle was left open";
    }
    void open(uint16_t input_length = 65, uint16_t output_length = 65)
    {
        // The lengths have to be in the script before the open, because transport_open hands them
        // over only then. The ASSERT below returns from this helper alone; the calling test goes
        // on.
        scripted_device.input_length = input_length;
        scripted_device.output_length = output_length;
        ASSERT_NE(open_connection(connection, "/dev/hidraw0"), nullptr);
    }
    // The command of the last output report, without its report ID.
    Bytes last_command() const
    {
        // back() on an empty vector is undefined. The empty result differs from any full command,
        // so a comparison fails instead of crashing.
        if (scripted_device.outputs.empty())
            return {};
        const Bytes &report = scripted_device.outputs.back();
        // Needs a report of at least 1 + COMMAND_LENGTH bytes, which holds for a connection that
        // opened.
        return Bytes(report.begin() + 1, report.begin() + 1 + COMMAND_LENGTH);
    }

    BoardConnection connection;
};

TEST_F(Protocol, OpensWithTheDevicesReportLengthsAndFramesEachCommandInThem)
{
    // 65 is the report ID and a 64-byte command, the least that is accepted. The other cases give
    // the two directions different lengths, so that a mix-up of input and output shows.
    const struct {
        uint16_t input_length, output_length;
    } cases[] = {{65, 65}, {65, 80}, {90, 65}, {1024, 513}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "input " << c.input_length << " output "
                                        << c.output_length);
        SetUp();
        open(c.input_length, c.output_length);
        EXPECT_EQ(connection.input_report_length, c.input_length);
        EXPECT_EQ(connection.output_report_length, c.output_length);
        EXPECT_EQ(connection.open_failure, OPEN_DONE);
        scripted_device.inputs = {input_report(reply_of({CMD_PORT_IO, 0x5A, 0x06}),
                                               c.input_length)};
        // The reply scripted above carries 0x5A and 0x06 in bytes 1 and 2, while the command has
        // them in bytes 2 and 4, so a command handed back as its own reply would not pass.
        const Bytes command = command_of({CMD_PORT_IO, 0x01, 0x5A, 0x02, 0x06});
        uint8_t reply[COMMAND_LENGTH];
        ASSERT_TRUE(exchange(connection, command.data(), reply));
        EXPECT_EQ(Bytes(reply, reply + COMMAND_LENGTH), reply_of({CMD_PORT_IO, 0x5A, 0x06}));
        // Report ID 0, the command, zeros up to the output report's length.
        Bytes expected = {0};
        expected.insert(expected.end(), command.begin(), command.end());
        // After the ID and the command there are 65 bytes: a length of 80 adds 15 zeros, 513 adds
        // 448, and 65 adds none.
        expected.resize(c.output_length, 0);
        ASSERT_EQ(scripted_device.outputs.size(), 1u);
        EXPECT_EQ(scripted_device.outputs[0], expected);
        close_connection(connection);
        EXPECT_EQ(connection.handle, nullptr);
        EXPECT_EQ(connection.output_report, nullptr);
        EXPECT_EQ(connection.input_report, nullptr);
        EXPECT_EQ(scripted_device.open_handles, 0);
    }
}

// Two ways to fail: the transport refuses the open and its reason is passed on unchanged, or the
// device opens and one of its report lengths is too short, which gives OPEN_BAD_REPORTS.
TEST_F(Protocol, RefusesDevicesThatCantBeOpenedOrWhoseReportsCantCarryACommand)
{
    // 64 is one byte too few for the report ID and the command. It is tried on each direction
    // alone, so a check of only one of them would show.
    const struct {
        OpenFailure transport;
        uint16_t input_length, output_length;
        OpenFailure told;
    } cases[] = {
        {OPEN_DONE, 64, 65, OPEN_BAD_REPORTS},      {OPEN_DONE, 65, 64, OPEN_BAD_REPORTS},
        {OPEN_DONE, 0, 0, OPEN_BAD_REPORTS},        {OPEN_NOT_OPENED, 65, 65, OPEN_NOT_OPENED},
        {OPEN_NO_ACCESS, 65, 65, OPEN_NO_ACCESS},   {OPEN_BAD_REPORTS, 65, 65, OPEN_BAD_REPORTS},
        {OPEN_IN_USE, 65, 65, OPEN_IN_USE},         {OPEN_NO_DEVICE, 65, 65, OPEN_NO_DEVICE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "transport " << c.transport << " input "
                                        << c.input_length << " output " << c.output_length);
        SetUp();
        scripted_device.open_failure = c.transport;
        scripted_device.input_length = c.input_length;
        scripted_device.output_length = c.output_length;
        EXPECT_EQ(open_connection(connection, "/dev/hidraw0"), nullptr);
        EXPECT_EQ(connection.open_failure, c.told);
        EXPECT_EQ(connection.handle, nullptr);
        EXPECT_EQ(connection.output_report, nullptr);
        EXPECT_EQ(connection.input_report, nullptr);
        // The device opened to ask for its lengths is closed again, and nothing was sent.
        EXPECT_EQ(scripted_device.open_handles, 0);
        EXPECT_TRUE(scripted_device.outputs.empty());
    }
}

TEST_F(Protocol, TheReplyIsTheFirstReportWithTheEchoAndAFailureLeavesTheReplyAlone)
{
    const Bytes answer = reply_of({CMD_PORT_IO, 0x12, 0x03});
    Bytes any_report_id = input_report(answer);
    // The echo and the length still fit; only the report ID differs from the usual 0.
    any_report_id[0] = 0x7F;
    // 64 of 65 bytes: the echo matches, but the report is not whole. That ends the exchange at the
    // first read instead of waiting for another report.
    Bytes one_short = input_report(answer);
    one_short.pop_back();
    // reads counts the failing read too: 1000 wrong echoes and the read that finds nothing more
    // make 1001. The 10-byte report never reaches the echo, so the 0 already in the buffer passes
    // for one and the length check has to refuse it. The 200-byte report is cut to 65 by the read
    // and so counts as whole, while 65 bytes on a device with 90-byte reports do not.
    const struct {
        const char *name;
        std::vector<Bytes> inputs;
        bool answered;
        size_t reads;
        uint16_t input_length = 65;
    } cases[] = {
        {"the first report answers", {input_report(answer)}, true, 1},
        {"wrong echoes are dropped",
         {input_report(wrong_echo(1)), input_report(wrong_echo(0xFF)), input_report(answer)},
         true, 3},
        {"a thousand wrong echoes", std::vector<Bytes>(1000, input_report(wrong_echo(9))), false,
         1001},
        {"byte 0 is never looked at", {any_report_id}, true, 1},
        {"the read fails at once", {}, false, 1},
        {"the read fails after a wrong echo", {input_report(wrong_echo(2))}, false, 2},
        {"a matching report that comes short", {one_short}, false, 1},
        {"a short report whose echo is stale", {Bytes(10, 0x44)}, false, 1},
        {"a report longer than the buffer is cut", {input_report(answer, 200)}, true, 1},
        {"65 bytes of a 90-byte input report", {input_report(answer)}, false, 1, 90},
        {"a whole 90-byte input report", {input_report(answer, 90)}, true, 1, 90},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        open(c.input_length);
        scripted_device.inputs = c.inputs;
        const Bytes command = command_of({CMD_PORT_IO, 0x01, 0xFF, 0x02, 0x0F});
        uint8_t reply[COMMAND_LENGTH];
        // A fill that the scripted answer doesn't contain, so even a partly written reply is seen
        // after a failure.
        memset(reply, 0xEE, sizeof reply);
        EXPECT_EQ(exchange(connection, command.data(), reply), c.answered);
        EXPECT_EQ(scripted_device.reads, c.reads);
        EXPECT_EQ(Bytes(reply, reply + COMMAND_LENGTH), c.answered ? answer : Bytes(64, 0xEE));
        // A failed exchange leaves the connection open; the caller decides.
        EXPECT_NE(connection.handle, nullptr);
        close_connection(connection);
    }
}

TEST_F(Protocol, OpensInTheModeAskedAndKeepsTheOpenedDevicesIds)
{
    // These are not a board's IDs, and the open still succeeds: open_connection reports what it
    // opened and leaves the choice to is_board.
    scripted_device.vendor_id = 0x1234;
    scripted_device.product_id = 0x5678;
    ASSERT_NE(open_connection(connection, "/dev/hidraw0", OPEN_EXCLUSIVE), nullptr);
    EXPECT_EQ(connection.vendor_id, 0x1234);
    EXPECT_EQ(connection.product_id, 0x5678);
    close_connection(connection);
    ASSERT_NE(open_connection(connection, "/dev/hidraw0"), nullptr);
    // One entry for each open, in order. The second open names no mode and is expected to be
    // shared.
    const std::vector<OpenMode> modes = {OPEN_EXCLUSIVE, OPEN_SHARED};
    EXPECT_EQ(scripted_device.open_modes, modes);
}

// A reply that came after an earlier exchange gave up on it waits on the handle; so may
// anything else the device sent meanwhile. It is discarded before the command goes out, and
// the exchange takes its own reply, whatever the command of the late one was.
TEST_F(Protocol, ReportsWaitingBeforeTheCommandAreNotTakenForItsReply)
{
    // The two replies differ in the bytes that each command reads. If poll_ports took the late
    // config_reply, it would store 0 and 0x01 from bytes 1 and 2 instead of 0x12 and 0x03.
    const Bytes port_reply = reply_of({CMD_PORT_IO, 0x12, 0x03});
    const Bytes config_reply = reply_of({CMD_READ_CONFIG, 0, 0x01, 0, 0, 0xF0, 0x0C});
    enum Which { POLL, READ };
    const struct {
        const char *name;
        Which which;
        std::vector<Bytes> waiting;
        Bytes reply;
        size_t discarded;
    } cases[] = {
        {"a late configuration reply before a port exchange", POLL,
         {input_report(config_reply)}, port_reply, 1},
        {"a late port reply before a configuration read", READ, {input_report(port_reply)},
         config_reply, 1},
        {"several late replies and strays", POLL,
         {input_report(port_reply), input_report(wrong_echo(7)), input_report(config_reply)},
         port_reply, 3},
        {"a device that never went quiet: only so many are taken", POLL,
         std::vector<Bytes>(MAX_STALE_REPORTS + 10, input_report(config_reply)), port_reply,
         size_t(MAX_STALE_REPORTS)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        open();
        scripted_device.waiting = c.waiting;
        // The command's own reply is kept apart from the waiting ones, as it arrives only after
        // the write.
        scripted_device.inputs = {input_report(c.reply)};
        uint32_t a = UNTOUCHED, b = UNTOUCHED, pullup = UNTOUCHED;
        if (c.which == POLL) {
            ASSERT_TRUE(poll_ports(connection, 0xFF, 0x0F, a, b));
            EXPECT_EQ(a, 0x12u);
            EXPECT_EQ(b, 0x03u);
        } else {
            ASSERT_TRUE(read_config(connection, a, b, pullup));
            EXPECT_EQ(a, 0xF0u);
            EXPECT_EQ(b, 0x0Cu);
            EXPECT_EQ(pullup, 0x01u);
        }
        // Discarded reports are not counted as reads, so the single read below is the one that
        // took the reply. In the last case ten reports stay in waiting, from which transport_read
        // never serves.
        EXPECT_EQ(scripted_device.discarded, c.discarded);
        EXPECT_EQ(scripted_device.reads, 1u);
        close_connection(connection);
    }
}

// However many reports of another echo come, the reads of one exchange wait no longer than the
// bound all together, each for what is left of it; the clock may wrap meanwhile.
TEST_F(Protocol, AnExchangeEndsWithinItsBoundHoweverManyWrongEchoesCome)
{
    // At 10 ms a report, 100 reads use up the 1000 ms, and no read follows with nothing left. At
    // 300 ms the waits are 1000, 700, 400 and 100; the fourth report would come too late, so that
    // read fails after its 100 ms. From 0xFFFFFF00 the clock wraps after 256 ms and ends at 744.
    const struct {
        const char *name;
        uint32_t clock_start, read_ms;
        size_t reads;
    } cases[] = {
        {"a report every 10 ms", 5000, 10, TRANSPORT_REPLY_WAIT_MS / 10},
        {"a report every 300 ms", 0, 300, 4},
        {"across the clock's wrap", 0xFFFFFF00u, 10, TRANSPORT_REPLY_WAIT_MS / 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        open();
        scripted_device.clock_ms = c.clock_start;
        scripted_device.read_ms = c.read_ms;
        // Far more reports than any case can read, so it is the bound that ends the exchange and
        // not the end of the script.
        scripted_device.inputs.assign(100000, input_report(wrong_echo(0x5A)));
        uint8_t reply[COMMAND_LENGTH];
        memset(reply, 0xEE, sizeof reply);
        const Bytes command = command_of({CMD_PORT_IO, 0x01, 0xFF, 0x02, 0x0F});
        EXPECT_FALSE(exchange(connection, command.data(), reply));
        EXPECT_EQ(Bytes(reply, reply + COMMAND_LENGTH), Bytes(64, 0xEE));
        // Unsigned subtraction gives the right span across the wrap: 744 - 0xFFFFFF00 is 1000.
        const uint32_t waited = scripted_device.clock_ms - c.clock_start;
        EXPECT_LE(waited, TRANSPORT_REPLY_WAIT_MS);
        EXPECT_GE(waited, TRANSPORT_REPLY_WAIT_MS - c.read_ms);
        EXPECT_EQ(scripted_device.reads, c.reads);
        // Each read waits for what is left of the bound, no longer.
        uint32_t left = TRANSPORT_REPLY_WAIT_MS;
        for (const uint32_t wait : scripted_device.read_waits) {
            EXPECT_EQ(wait, left);
            // min keeps left from wrapping below 0 when the last read had less time than a report
            // takes: 100 - min(100, 300) is 0.
            left -= std::min(left, c.read_ms);
        }
        close_connection(connection);
    }
}

TEST_F(Protocol, AShortWriteFailsWithoutARead)
{
    open();
    scripted_device.short_write = true;
    // A good reply is ready, so only the short write can make the exchange fail, and the count of
    // 0 reads shows that it was never asked for.
    scripted_device.inputs = {input_report(reply_of({CMD_PORT_IO}))};
    uint8_t reply[COMMAND_LENGTH] = {};
    const Bytes command = command_of({CMD_PORT_IO});
    EXPECT_FALSE(exchange(connection, command.data(), reply));
    EXPECT_EQ(scripted_device.reads, 0u);
}

TEST_F(Protocol, CloseTwiceClosesOnceAndAClosedConnectionIsLeftAlone)
{
    // Not opened yet: closing must do nothing here either. A close too many would take
    // open_handles to -1.
    close_connection(connection);
    open();
    close_connection(connection);
    close_connection(connection);
    EXPECT_EQ(scripted_device.open_handles, 0);
    EXPECT_EQ(connection.handle, nullptr);
}

TEST_F(Protocol, EachCommandSendsItsBytesAndStoresOnlyItsReplyBytes)
{
    // A reply with every byte set, so that a byte read from the wrong place shows.
    Bytes full_reply(COMMAND_LENGTH);
    // Byte i holds 0x80 + i, so a stored value names its place: 0x85 came from byte 5. The echo
    // byte is then set to 0, or the reply would be dropped.
    for (int i = 0; i < COMMAND_LENGTH; ++i)
        full_reply[i] = uint8_t(0x80 + i);
    full_reply[ECHO_BYTE] = 0;
    enum Which { POLL, READ, WRITE };
    // Values above a byte lose their upper bits: 0x1A5 goes out as 0xA5. J2's direction 0xF5 goes
    // out whole, its upper four bits included. read_config takes the directions from bytes 5 and 6
    // and the pull-up from byte 2, the places where write_config sends them.
    const struct {
        const char *name;
        Which which;
        uint32_t a, b, c;   // poll: J1 and J2 outputs; write: J1, J2 directions and pull-up
        Bytes command;
        PortState stored;   // what lands in PortState from full_reply
    } cases[] = {
        {"poll_ports", POLL, 0xA5, 0x0A, 0, command_of({CMD_PORT_IO, 0x01, 0xA5, 0x02, 0x0A}),
         {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, 0x81, 0x82}},
        {"poll_ports sends only the low bytes", POLL, 0x1A5, 0x10A, 0,
         command_of({CMD_PORT_IO, 0x01, 0xA5, 0x02, 0x0A}),
         {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, 0x81, 0x82}},
        {"read_config", READ, 0, 0, 0, command_of({CMD_READ_CONFIG}),
         {0x85, 0x86, 0x82, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED}},
        {"write_config with J2's upper bits", WRITE, 0xA5, 0xF5, 0x02,
         command_of({CMD_WRITE_CONFIG, 0, 0x02, 0, 0, 0xA5, 0xF5}),
         {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED}},
        {"write_config, pull-ups off", WRITE, 0x00, 0x0F, 0x01,
         command_of({CMD_WRITE_CONFIG, 0, 0x01, 0, 0, 0x00, 0x0F}),
         {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED}},
    };
    for (const auto &c : cases) {
        // Without an answer the script has no inputs, so the first read fails. The command must
        // have gone out all the same, and no field may change.
        for (const bool answers : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (answers ? "" : ", no answer"));
            SetUp();
            open();
            if (answers)
                scripted_device.inputs = {input_report(full_reply)};
            // Each call gets only the fields it may store. All seven are compared afterwards, so
            // values stored in the wrong order show as well.
            PortState state = {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED,
                               UNTOUCHED, UNTOUCHED, UNTOUCHED};
            bool result = false;
            if (c.which == POLL)
                result = poll_ports(connection, c.a, c.b, state.j1_input, state.j2_input);
            else if (c.which == READ)
                result = read_config(connection, state.j1_direction, state.j2_direction,
                                     state.pullup);
            else
                result = write_config(connection, c.a, c.b, c.c);
            EXPECT_EQ(result, answers);
            EXPECT_EQ(last_command(), c.command);
            const PortState expected = answers ? c.stored
                                               : PortState{UNTOUCHED, UNTOUCHED, UNTOUCHED,
                                                           UNTOUCHED, UNTOUCHED, UNTOUCHED,
                                                           UNTOUCHED};
            EXPECT_EQ(state.j1_direction, expected.j1_direction);
            EXPECT_EQ(state.j2_direction, expected.j2_direction);
            EXPECT_EQ(state.pullup, expected.pullup);
            EXPECT_EQ(state.j1_output, expected.j1_output);
            EXPECT_EQ(state.j2_output, expected.j2_output);
            EXPECT_EQ(state.j1_input, expected.j1_input);
            EXPECT_EQ(state.j2_input, expected.j2_input);
            // write_config closes the connection whatever its exchange gave; the others don't.
            EXPECT_EQ(connection.handle == nullptr, c.which == WRITE);
            // After write_config this is a second close, which does nothing; after the other two
            // it is the one that releases the handle before the next SetUp.
            close_connection(connection);
        }
    }
}

TEST(Discovery, AcceptsTheBoardsIdsOnly)
{
    // Both accepted products are tried with the neighbours on either side, 0x011F and 0x0122, and
    // a good product with the wrong vendor, so neither ID is enough alone.
    const struct {
        uint16_t vendor, product;
        bool board;
    } cases[] = {
        {0x1352, 0x0120, true},  {0x1352, 0x0121, true},  {0x1352, 0x0122, false},
        {0x1352, 0x011F, false}, {0x1353, 0x0120, false}, {0x0000, 0x0000, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_board(c.vendor, c.product), c.board)
            << std::hex << c.vendor << ":" << c.product;
}

TEST(Discovery, AppendsOwnedCopiesInOrder)
{
    DeviceList list;
    char path[] = "/dev/hidraw3";
    ASSERT_TRUE(append_board(list, "/dev/hidraw1", 0x1352, 0x0121));
    ASSERT_TRUE(append_board(list, path, 0x1352, 0x0120));
    // Index 11 is the digit after "/dev/hidraw". Had the list kept the caller's pointer, the
    // second entry would now read "/dev/hidraw9".
    path[11] = '9';   // the list holds its own copy
    ASSERT_NE(list.head, nullptr);
    EXPECT_STREQ(list.head->path, "/dev/hidraw1");
    EXPECT_EQ(list.head->product_id, 0x0121);
    ASSERT_NE(list.head->next, nullptr);
    EXPECT_STREQ(list.head->next->path, "/dev/hidraw3");
    EXPECT_EQ(list.head->next->vendor_id, 0x1352);
    EXPECT_EQ(list.head->next->product_id, 0x0120);
    // tail has to be the last entry, with no next, for another append to keep the order.
    EXPECT_EQ(list.head->next, list.tail);
    EXPECT_EQ(list.tail->next, nullptr);
}

}  // namespace
