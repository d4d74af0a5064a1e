#include "board_connection.h"

#include <cstdlib>
#include <cstring>

// Reads both report lengths; false when the device tells none we can frame a command in.
static bool read_report_lengths(BoardConnection &connection)
{
    if (!HidD_GetPreparsedData(connection.handle, &connection.preparsed))
        return false;
    const bool read = HidP_GetCaps(connection.preparsed, &connection.caps) == HIDP_STATUS_SUCCESS;
    // Nothing reads the preparsed data after this; keeping it would leak it on every connect.
    HidD_FreePreparsedData(connection.preparsed);
    connection.preparsed = nullptr;
    return read && connection.caps.InputReportByteLength >= MIN_REPORT_LENGTH &&
           connection.caps.OutputReportByteLength >= MIN_REPORT_LENGTH;
}

// Opens the board at device_path; returns the handle, or null with the connection left closed.
HANDLE open_connection(BoardConnection &connection, const wchar_t *device_path)
{
    HANDLE handle = CreateFileW(device_path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    connection.handle = nullptr;
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;

    connection.handle = handle;
    BYTE *output_report = nullptr;
    BYTE *input_report = nullptr;
    if (read_report_lengths(connection)) {
        // Zeroed, so that the bytes after the command in a long output report go out as 0.
        output_report = static_cast<BYTE *>(calloc(connection.caps.OutputReportByteLength, 1));
        input_report = static_cast<BYTE *>(calloc(connection.caps.InputReportByteLength, 1));
    }
    if (!output_report || !input_report) {
        free(output_report);
        free(input_report);
        CloseHandle(handle);
        connection.handle = nullptr;
        connection.caps = {};
        return nullptr;
    }
    connection.output_report = output_report;
    connection.input_report = input_report;
    return handle;
}

// Closes an open connection and frees its report buffers; a closed one is left alone.
void close_connection(BoardConnection &connection)
{
    if (!connection.handle)
        return;
    CloseHandle(connection.handle);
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
// written only when that report came whole. A failed read ends the exchange: an unplugged
// board fails every read, and retrying would hang the panel.
bool exchange(BoardConnection &connection, const BYTE command[COMMAND_LENGTH],
              BYTE reply[COMMAND_LENGTH])
{
    const DWORD output_length = connection.caps.OutputReportByteLength;
    const DWORD input_length = connection.caps.InputReportByteLength;
    BYTE *output_report = connection.output_report;
    BYTE *input_report = connection.input_report;

    output_report[0] = 0;
    memcpy(output_report + 1, command, COMMAND_LENGTH);
    DWORD written = 0;
    WriteFile(connection.handle, output_report, output_length, &written, nullptr);
    if (written != output_length)
        return false;

    const BYTE echo = output_report[1 + ECHO_BYTE];
    DWORD read = 0;
    do {
        read = 0;
        if (!ReadFile(connection.handle, input_report, input_length, &read, nullptr))
            return false;
    } while (input_report[1 + ECHO_BYTE] != echo);
    if (read != input_length)
        return false;

    memcpy(reply, input_report + 1, COMMAND_LENGTH);
    return true;
}
