#include "board_connection.h"

#include "board_transport.h"

#include <cstdlib>
#include <cstring>

// Opens the board at device_path; returns the handle, or null with the connection left closed
// and the cause in open_failure.
DeviceHandle open_connection(BoardConnection &connection, const PathChar *device_path,
                             OpenMode mode)
{
    DeviceIdentity identity = {};
    OpenFailure failure = OPEN_NOT_OPENED;
    connection.handle = nullptr;
    DeviceHandle device = transport_open(device_path, mode, identity, failure);
    if (!device) {
        connection.open_failure = failure;
        return nullptr;
    }

    const uint16_t input_length = identity.input_report_length;
    const uint16_t output_length = identity.output_report_length;
    uint8_t *output_report = nullptr;
    uint8_t *input_report = nullptr;
    failure = OPEN_BAD_REPORTS;
    if (input_length >= MIN_REPORT_LENGTH && output_length >= MIN_REPORT_LENGTH) {
        // Zeroed, so that the bytes after the command in a long output report go out as 0.
        output_report = static_cast<uint8_t *>(calloc(output_length, 1));
        input_report = static_cast<uint8_t *>(calloc(input_length, 1));
        failure = OPEN_NO_MEMORY;
    }
    if (!output_report || !input_report) {
        free(output_report);
        free(input_report);
        transport_close(device);
        connection.open_failure = failure;
        return nullptr;
    }
    connection.handle = device;
    connection.input_report_length = input_length;
    connection.output_report_length = output_length;
    connection.vendor_id = identity.vendor_id;
    connection.product_id = identity.product_id;
    connection.output_report = output_report;
    connection.input_report = input_report;
    connection.open_failure = OPEN_DONE;
    return device;
}

// Closes an open connection and frees its report buffers; a closed one is left alone.
void close_connection(BoardConnection &connection)
{
    if (!connection.handle)
        return;
    transport_close(connection.handle);
    free(connection.output_report);
    free(connection.input_report);
    connection.output_report = nullptr;
    connection.input_report = nullptr;
    connection.handle = nullptr;
}

BoardConnection::~BoardConnection()
{
    close_connection(*this);
}

// Sends one command and waits for the input report that carries its echo byte. reply is
// written only when that report came whole.
//
// Every command carries the same echo byte, so a report that is waiting before the command goes
// out (a reply that came after an earlier exchange gave up on it) would pass for the reply:
// those are discarded first. The reads together wait at most TRANSPORT_REPLY_WAIT_MS, however
// many reports of another echo come meanwhile, and a failed read ends the exchange: an
// unplugged board fails every read, and retrying would hang the caller.
bool exchange(BoardConnection &connection, const uint8_t command[COMMAND_LENGTH],
              uint8_t reply[COMMAND_LENGTH])
{
    const uint32_t output_length = connection.output_report_length;
    const uint32_t input_length = connection.input_report_length;
    uint8_t *output_report = connection.output_report;
    uint8_t *input_report = connection.input_report;

    transport_discard_input(connection.handle, input_report, input_length);
    output_report[0] = 0;
    memcpy(output_report + 1, command, COMMAND_LENGTH);
    if (!transport_write(connection.handle, output_report, output_length))
        return false;

    const uint8_t echo = output_report[1 + ECHO_BYTE];
    const uint32_t started = transport_clock_ms();
    uint32_t read = 0;
    do {
        const uint32_t waited = transport_clock_ms() - started;
        if (waited >= TRANSPORT_REPLY_WAIT_MS)
            return false;
        read = 0;
        if (!transport_read(connection.handle, input_report, input_length, read,
                            TRANSPORT_REPLY_WAIT_MS - waited))
            return false;
    } while (input_report[1 + ECHO_BYTE] != echo);
    if (read != input_length)
        return false;

    memcpy(reply, input_report + 1, COMMAND_LENGTH);
    return true;
}
