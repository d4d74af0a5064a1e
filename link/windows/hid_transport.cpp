// The board link's transport on Windows: the HID class driver through CreateFileW, HID.dll's
// capabilities, and WriteFile and ReadFile that the caller waits for, each for a bounded time.
#include "board_transport.h"
#include "hid_transport.h"

#include "hid_headers.h"

#include <cstdlib>
#include <cwchar>

// A board answers within a few milliseconds, a slow one within a few hundred. A reply that the
// platform's HID stack lost (seen under Wine: the report reached hidraw, the read never ended)
// must not hold the caller for ever: after this long the I/O is called off and fails.
constexpr DWORD IO_WAIT_MS = 2000;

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
    // Overlapped, so that an I/O can be waited for with a limit: a synchronous one can't be
    // called off on Windows XP, which the images still run on (CancelIo can).
    HANDLE file = CreateFileW(device_path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        failure = OPEN_NOT_OPENED;
        return nullptr;
    }
    if (!read_report_lengths(file, input_report_length, output_report_length)) {
        CloseHandle(file);
        failure = OPEN_BAD_REPORTS;
        return nullptr;
    }
    HidDevice *device = static_cast<HidDevice *>(malloc(sizeof(HidDevice)));
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!device || !done) {
        free(device);
        if (done)
            CloseHandle(done);
        CloseHandle(file);
        failure = OPEN_NO_MEMORY;
        return nullptr;
    }
    device->file = file;
    device->done = done;
    return device;
}

void transport_close(DeviceHandle device)
{
    HidDevice *hid = static_cast<HidDevice *>(device);
    CloseHandle(hid->file);
    CloseHandle(hid->done);
    free(hid);
}

HANDLE transport_file(DeviceHandle device)
{
    return static_cast<HidDevice *>(device)->file;
}

// Waits up to IO_WAIT_MS for the I/O that started with result started; an I/O still running
// then is cancelled and waited for, so that nothing writes into the caller's buffer after.
static bool finish_io(HidDevice *device, OVERLAPPED &overlapped, BOOL started, DWORD &count)
{
    count = 0;
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return false;
    if (WaitForSingleObject(device->done, IO_WAIT_MS) != WAIT_OBJECT_0)
        CancelIo(device->file);
    return GetOverlappedResult(device->file, &overlapped, &count, TRUE) != 0;
}

// The count written decides, not WriteFile's result: a short write is a failed one.
bool transport_write(DeviceHandle device, const uint8_t *report, uint32_t length)
{
    HidDevice *hid = static_cast<HidDevice *>(device);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = hid->done;
    DWORD written = 0;
    finish_io(hid, overlapped, WriteFile(hid->file, report, length, nullptr, &overlapped),
              written);
    return written == length;
}

// Waits for the next input report for a bounded time; false when it did not come.
bool transport_read(DeviceHandle device, uint8_t *report, uint32_t length, uint32_t &count)
{
    HidDevice *hid = static_cast<HidDevice *>(device);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = hid->done;
    DWORD read = 0;
    const bool done =
        finish_io(hid, overlapped, ReadFile(hid->file, report, length, nullptr, &overlapped),
                  read);
    count = read;
    return done;
}

PathChar *copy_device_path(const PathChar *device_path)
{
    return _wcsdup(device_path);
}
