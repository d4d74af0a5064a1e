// The board link's transport on Windows: the HID class driver through CreateFileW, HID.dll's
// capabilities, and plain synchronous WriteFile and ReadFile.
#include "board_transport.h"

#include "hid_headers.h"

#include <cstdlib>
#include <cwchar>

// Reads both report lengths through the preparsed data, which nothing needs afterwards:
// keeping it would leak it on every connect.
static bool read_report_lengths(HANDLE handle, uint16_t &input_length, uint16_t &output_length)
{
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(handle, &preparsed))
        return false;
    HIDP_CAPS caps = {};
    const bool read = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(preparsed);
    input_length = caps.InputReportByteLength;
    output_length = caps.OutputReportByteLength;
    return read;
}

DeviceHandle transport_open(const PathChar *device_path, uint16_t &input_report_length,
                            uint16_t &output_report_length, OpenFailure &failure)
{
    HANDLE handle = CreateFileW(device_path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        failure = OPEN_NOT_OPENED;
        return nullptr;
    }
    if (!read_report_lengths(handle, input_report_length, output_report_length)) {
        CloseHandle(handle);
        failure = OPEN_BAD_REPORTS;
        return nullptr;
    }
    return handle;
}

void transport_close(DeviceHandle device)
{
    CloseHandle(device);
}

// The count written decides, not WriteFile's result: a short write is a failed one.
bool transport_write(DeviceHandle device, const uint8_t *report, uint32_t length)
{
    DWORD written = 0;
    WriteFile(device, report, length, &written, nullptr);
    return written == length;
}

// Waits for the next input report as long as it takes: a synchronous read can't be called
// off on Windows XP, which the images still run on.
bool transport_read(DeviceHandle device, uint8_t *report, uint32_t length, uint32_t &count)
{
    DWORD read = 0;
    const bool done = ReadFile(device, report, length, &read, nullptr);
    count = read;
    return done;
}

PathChar *copy_device_path(const PathChar *device_path)
{
    return _wcsdup(device_path);
}
