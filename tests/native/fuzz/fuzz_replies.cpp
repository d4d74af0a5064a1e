// libFuzzer target: the board link's reply handling on a device whose report lengths and
// input reports are anything at all, against each of the three commands.
//
// Input: byte 0 picks the command and whether the write goes out short; bytes 1 to 4 are the
// input and output report lengths (little-endian, up to 1023); then input reports, each a
// length byte and that many bytes (a missing byte is 0). The reads fail once they run out.
// What is checked beyond the sanitizers: the output report is the command framed, and the
// fields are written exactly when the exchange answered, from the report that answered it.
#include "board_commands.h"
#include "scripted_transport.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t UNTOUCHED = 0xDEADBEEF;

void check(bool holds)
{
    if (!holds)
        abort();
}

size_t take(const uint8_t *&data, size_t &size, size_t count, uint8_t *out)
{
    const size_t taken = count < size ? count : size;
    if (!count)
        return 0;
    memset(out, 0, count);
    if (taken)
        memcpy(out, data, taken);
    data += taken;
    size -= taken;
    return taken;
}

// The reply that the scripted reads give, found as a report buffer of the device's length
// would find it: a short report leaves the buffer's other bytes as they were.
bool expected_reply(uint16_t input_length, bool short_write, uint8_t reply[COMMAND_LENGTH])
{
    if (short_write)
        return false;
    Bytes buffer(input_length, 0);
    for (const Bytes &input : scripted_device.inputs) {
        const size_t count = input.size() < input_length ? input.size() : input_length;
        std::copy(input.begin(), input.begin() + count, buffer.begin());
        if (buffer[1 + ECHO_BYTE] == 0) {
            if (count != input_length)
                return false;
            memcpy(reply, buffer.data() + 1, COMMAND_LENGTH);
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t head[5];
    take(data, size, sizeof head, head);
    scripted_device = ScriptedDevice();
    scripted_device.input_length = uint16_t((head[1] | head[2] << 8) & 0x3FF);
    scripted_device.output_length = uint16_t((head[3] | head[4] << 8) & 0x3FF);
    scripted_device.short_write = head[0] & 4;
    while (size) {
        uint8_t length = 0;
        take(data, size, 1, &length);
        Bytes report(length);
        take(data, size, length, report.data());
        scripted_device.inputs.push_back(report);
    }

    BoardConnection connection;
    if (!open_connection(connection, "/dev/hidraw0")) {
        check(scripted_device.input_length < MIN_REPORT_LENGTH ||
              scripted_device.output_length < MIN_REPORT_LENGTH);
        check(connection.open_failure == OPEN_BAD_REPORTS && !connection.input_report);
        return 0;
    }

    uint8_t reply[COMMAND_LENGTH];
    const bool answers = expected_reply(scripted_device.input_length, scripted_device.short_write,
                                        reply);
    uint32_t fields[3] = {UNTOUCHED, UNTOUCHED, UNTOUCHED};
    uint8_t command[COMMAND_LENGTH] = {};
    bool answered = false;
    const int which = head[0] % 3;
    if (which == 0) {
        answered = poll_ports(connection, 0x1A5, 0x0A, fields[0], fields[1]);
        const uint8_t sent[] = {CMD_PORT_IO, 0x01, 0xA5, 0x02, 0x0A};
        memcpy(command, sent, sizeof sent);
        check(!answers || (fields[0] == reply[1] && fields[1] == reply[2]));
        check(fields[2] == UNTOUCHED);
    } else if (which == 1) {
        answered = read_config(connection, fields[0], fields[1], fields[2]);
        command[0] = CMD_READ_CONFIG;
        check(!answers || (fields[0] == reply[5] && fields[1] == reply[6] && fields[2] == reply[2]));
    } else {
        answered = write_config(connection, 0x5A, 0xF3, 0x01);
        const uint8_t sent[] = {CMD_WRITE_CONFIG, 0, 0x01, 0, 0, 0x5A, 0xF3};
        memcpy(command, sent, sizeof sent);
        check(!connection.handle);
    }
    check(answered == answers);
    if (!answers)
        for (uint32_t field : fields)
            check(field == UNTOUCHED);

    check(scripted_device.outputs.size() == 1);
    const Bytes &output = scripted_device.outputs[0];
    check(output.size() == scripted_device.output_length && output[0] == 0);
    check(memcmp(output.data() + 1, command, COMMAND_LENGTH) == 0);
    for (size_t i = 1 + COMMAND_LENGTH; i < output.size(); ++i)
        check(output[i] == 0);
    close_connection(connection);
    check(scripted_device.open_handles == 0);
    return 0;
}
