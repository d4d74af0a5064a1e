// The one connection to an I/O board, and the report exchange that every board command rests on.
//
// Framing: an output report is the report ID 0 in byte 0, the 64-byte command in bytes 1 to 64
// and zeros after; the reply is bytes 1 to 64 of the first input report whose byte 64 (the echo
// byte) equals byte 64 of the output report just written. Both reports are at least 65 bytes.
#pragma once

#include "path_char.h"

#include <cstdint>

constexpr int COMMAND_LENGTH = 64;
constexpr int ECHO_BYTE = 63;
constexpr uint16_t MIN_REPORT_LENGTH = 1 + COMMAND_LENGTH;

// The platform's handle of an open device, as its transport gives it; null for none.
typedef void *DeviceHandle;

// Why open_connection left the connection closed.
enum OpenFailure {
    OPEN_DONE,          // it did not fail
    OPEN_NOT_OPENED,    // the device is gone, or the platform would not open it
    OPEN_NO_ACCESS,     // the device is there, but this user may not read and write it
    OPEN_BAD_REPORTS,   // its report lengths can't be told, or can't carry a command
    OPEN_NO_MEMORY,     // the report buffers could not be allocated
};

struct BoardConnection {
    DeviceHandle handle = nullptr;      // null exactly while closed
    uint16_t input_report_length = 0;   // both with the report ID byte, read at open
    uint16_t output_report_length = 0;
    uint8_t *output_report = nullptr;   // output_report_length bytes while open
    uint8_t *input_report = nullptr;    // input_report_length bytes while open
    OpenFailure open_failure = OPEN_DONE;   // what the last open_connection gave

    BoardConnection() = default;
    BoardConnection(const BoardConnection &) = delete;
    BoardConnection &operator=(const BoardConnection &) = delete;
    ~BoardConnection();
};

DeviceHandle open_connection(BoardConnection &connection, const PathChar *device_path);
void close_connection(BoardConnection &connection);
bool exchange(BoardConnection &connection, const uint8_t command[COMMAND_LENGTH],
              uint8_t reply[COMMAND_LENGTH]);
