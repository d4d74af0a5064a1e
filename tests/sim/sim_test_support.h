// Shared by the simulated board's own tests: open a board the way the program does, and move
// single reports with the real WriteFile and ReadFile.
#pragma once

#include <windows.h>
#include "hid_headers.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<uint8_t> Bytes;

struct Device {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HIDP_CAPS caps = {};
};

// CreateFileW with the program's arguments.
inline HANDLE open_path(const std::wstring &path)
{
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Opens a board and reads its report lengths, as the program's connect does.
inline bool open_board(const std::wstring &path, Device &device)
{
    device.handle = open_path(path);
    if (device.handle == INVALID_HANDLE_VALUE)
        return false;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(device.handle, &preparsed))
        return false;
    const bool read = HidP_GetCaps(preparsed, &device.caps) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(preparsed);
    return read;
}

inline void close_board(Device &device)
{
    if (device.handle != INVALID_HANDLE_VALUE)
        CloseHandle(device.handle);
    device.handle = INVALID_HANDLE_VALUE;
}

// An output report of the board's length: report ID 0, then the given command bytes.
inline Bytes command_report(const Device &device,
                            const std::vector<std::pair<int, uint8_t>> &command_bytes)
{
    Bytes report(device.caps.OutputReportByteLength);
    for (const auto &byte : command_bytes)
        report[1 + byte.first] = byte.second;
    return report;
}

// Writes one report; the count written, as the program checks it.
inline DWORD write_bytes(const Device &device, const Bytes &report)
{
    DWORD written = 0;
    WriteFile(device.handle, report.data(), DWORD(report.size()), &written, nullptr);
    return written;
}

// Waits up to timeout_ms for an input report to be pending, so that a board that fails to
// answer fails the test instead of hanging it in ReadFile.
inline bool report_pending(const Device &device, int timeout_ms)
{
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(device.handle, nullptr, 0, nullptr, &available, nullptr))
            return false;
        if (available > 0)
            return true;
        if (GetTickCount() - start >= DWORD(timeout_ms))
            return false;
        Sleep(1);
    }
}

// Reads one input report of the board's length; report holds what came, as long as it came.
inline bool read_bytes(const Device &device, Bytes &report, int timeout_ms = 3000)
{
    report.assign(device.caps.InputReportByteLength + 16u, 0);
    DWORD read = 0;
    if (!report_pending(device, timeout_ms) ||
        !ReadFile(device.handle, report.data(), device.caps.InputReportByteLength, &read, nullptr))
        return false;
    report.resize(read);
    return true;
}
