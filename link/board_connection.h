// The one connection to an I/O board, and the report exchange that every board command rests on.
//
// Framing: an output report is the report ID 0 in byte 0, the 64-byte command in bytes 1 to 64
// and zeros after; the reply is bytes 1 to 64 of the first input report whose byte 64 (the echo
// byte) equals byte 64 of the output report just written. Both reports are at least 65 bytes.
#pragma once

#include <windows.h>
#include "hid_headers.h"

#include <cstdint>

constexpr int COMMAND_LENGTH = 64;
constexpr int ECHO_BYTE = 63;
constexpr USHORT MIN_REPORT_LENGTH = 1 + COMMAND_LENGTH;

struct BoardConnection {
    HANDLE handle = nullptr;                      // null exactly while closed
    PHIDP_PREPARSED_DATA preparsed = nullptr;     // only held while the capabilities are read
    HIDP_CAPS caps = {};
    BYTE *output_report = nullptr;                // OutputReportByteLength bytes while open
    BYTE *input_report = nullptr;                 // InputReportByteLength bytes while open

    BoardConnection() = default;
    BoardConnection(const BoardConnection &) = delete;
    BoardConnection &operator=(const BoardConnection &) = delete;
    ~BoardConnection();
};

HANDLE open_connection(BoardConnection &connection, const wchar_t *device_path);
void close_connection(BoardConnection &connection);
bool exchange(BoardConnection &connection, const BYTE command[COMMAND_LENGTH],
              BYTE reply[COMMAND_LENGTH]);
