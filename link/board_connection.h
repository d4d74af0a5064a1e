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

// How a board is opened. Shared is the panel's open: other shared openers may have the board
// too. Exclusive is for kestrum-cli and the library: no other program may have it meanwhile,
// so that no reply of another program's command is taken for one of ours.
enum OpenMode {
    OPEN_SHARED,
    OPEN_EXCLUSIVE,
};

// Why open_connection left the connection closed.
enum OpenFailure {
    OPEN_DONE,          // it did not fail
    OPEN_NOT_OPENED,    // the platform would not open the device
    OPEN_NO_DEVICE,     // there is no HID device at the path (it has gone, or never was one)
    OPEN_NO_ACCESS,     // the device is there, but this user may not read and write it
    OPEN_IN_USE,        // another program has it open in a way that excludes this open
    OPEN_BAD_REPORTS,   // its report lengths can't be told, or can't carry a command
    OPEN_NO_MEMORY,     // the report buffers could not be allocated
};

struct BoardConnection {
    DeviceHandle handle = nullptr;      // null exactly while closed
    uint16_t input_report_length = 0;   // both with the report ID byte, read at open
    uint16_t output_report_length = 0;
    uint16_t vendor_id = 0;             // the USB IDs of the device opened, read at open
    uint16_t product_id = 0;
    uint8_t *output_report = nullptr;   // output_report_length bytes while open
    uint8_t *input_report = nullptr;    // input_report_length bytes while open
    OpenFailure open_failure = OPEN_DONE;   // what the last open_connection gave

    BoardConnection() = default;
    BoardConnection(const BoardConnection &) = delete;
    BoardConnection &operator=(const BoardConnection &) = delete;
    ~BoardConnection();
};

DeviceHandle open_connection(BoardConnection &connection, const PathChar *device_path,
                             OpenMode mode = OPEN_SHARED);
void close_connection(BoardConnection &connection);
bool exchange(BoardConnection &connection, const uint8_t command[COMMAND_LENGTH],
              uint8_t reply[COMMAND_LENGTH]);

// Input reports that an exchange discards before its command goes out, at most: a device that
// never goes quiet can't hold the exchange there.
constexpr int MAX_STALE_REPORTS = 1024;
