// The board link's transport on Windows: the HID class driver through CreateFileW, HID.dll's
// attributes and capabilities, and WriteFile and ReadFile that the caller waits for, each for a
// bounded time.
#include "board_transport.h"

#include "hid_headers.h"

#include <cstdlib>
#include <cwchar>

// A board answers within a few milliseconds, a slow one within a few hundred. A reply that the
// platform's HID stack lost (seen under Wine: the report reached hidraw, the read never ended)
// must not hold the caller for ever: after this long the I/O is called off and fails.
constexpr DWORD IO_WAIT_MS = 2000;
const uint32_t TRANSPORT_REPLY_WAIT_MS = IO_WAIT_MS;

namespace {

// An open HID device: the file opened overlapped, the event its I/O signals, and the named
// object that tells other programs of ours how the board is held (see hold_board).
struct HidDevice {
    HANDLE file;
    HANDLE done;
    HANDLE holder;
};

OpenFailure failure_of_open(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DEVICE_NOT_CONNECTED:
        return OPEN_NO_DEVICE;
    case ERROR_SHARING_VIOLATION:
        return OPEN_IN_USE;
    }
    return OPEN_NOT_OPENED;
}

// The IDs and both report lengths, asked through the handle that was opened. The preparsed data
// is released at once: nothing needs it afterwards, and keeping it would leak it on every
// connect. False when the handle is no HID device's.
bool read_identity(HANDLE handle, DeviceIdentity &identity, OpenFailure &failure)
{
    HIDD_ATTRIBUTES attributes = {};
    attributes.Size = sizeof attributes;
    failure = OPEN_NO_DEVICE;
    if (!HidD_GetAttributes(handle, &attributes))
        return false;
    identity.vendor_id = attributes.VendorID;
    identity.product_id = attributes.ProductID;
    failure = OPEN_BAD_REPORTS;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(handle, &preparsed))
        return false;
    HIDP_CAPS caps = {};
    const bool read = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(preparsed);
    identity.input_report_length = caps.InputReportByteLength;
    identity.output_report_length = caps.OutputReportByteLength;
    return read;
}

// "Global\kestrum-board-<hash of the path>.<kind>": one name per board for every program of
// every session. The path is taken without case and without its "\\?\" or "\\.\" head, as
// Windows takes it.
void holder_name(const wchar_t *device_path, const wchar_t *kind, wchar_t (&name)[64])
{
    if (device_path[0] == L'\\' && device_path[1] == L'\\' &&
        (device_path[2] == L'?' || device_path[2] == L'.') && device_path[3] == L'\\')
        device_path += 4;
    uint64_t hash = 0xcbf29ce484222325ull;   // FNV-1a
    for (const wchar_t *at = device_path; *at; ++at) {
        const wchar_t folded = *at >= L'A' && *at <= L'Z' ? wchar_t(*at - L'A' + L'a') : *at;
        hash = (hash ^ uint16_t(folded)) * 0x100000001b3ull;
    }
    const wchar_t head[] = L"Global\\kestrum-board-";
    size_t at = 0;
    for (; head[at]; ++at)
        name[at] = head[at];
    for (int shift = 60; shift >= 0; shift -= 4)
        name[at++] = L"0123456789abcdef"[(hash >> shift) & 0xF];
    name[at++] = L'.';
    for (; *kind && at + 1 < sizeof name / sizeof name[0]; ++kind)
        name[at++] = *kind;
    name[at] = 0;
}

// Windows' own HID class driver refuses a second open against the share mode, but Wine's does
// not, nor do the simulated boards' pipes. So each opener also holds a named object of the
// board's, which lives while some handle to it is open (a program that dies lets it go): an
// exclusive opener holds ".only" and finds no ".shared"; a shared opener (the panel) holds
// ".shared" and finds no ".only". Each creates its own before it looks for the other's, so
// that of two that come at once at least one sees the other. Null when the board is held.
HANDLE hold_board(const wchar_t *device_path, OpenMode mode)
{
    wchar_t own[64], other[64];
    holder_name(device_path, mode == OPEN_EXCLUSIVE ? L"only" : L"shared", own);
    holder_name(device_path, mode == OPEN_EXCLUSIVE ? L"shared" : L"only", other);
    HANDLE held = CreateMutexW(nullptr, FALSE, own);
    // Another user's object of that name can't be opened: that user holds the board.
    if (!held)
        return nullptr;
    if (mode == OPEN_EXCLUSIVE && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(held);
        return nullptr;
    }
    HANDLE found = OpenMutexW(SYNCHRONIZE, FALSE, other);
    if (found || GetLastError() == ERROR_ACCESS_DENIED) {
        if (found)
            CloseHandle(found);
        CloseHandle(held);
        return nullptr;
    }
    return held;
}

// Waits up to wait_ms for the I/O that started with result started; an I/O still running then
// is cancelled and waited for, so that nothing writes into the caller's buffer after.
bool finish_io(HidDevice *device, OVERLAPPED &overlapped, BOOL started, DWORD wait_ms,
               DWORD &count)
{
    count = 0;
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return false;
    if (WaitForSingleObject(device->done, wait_ms) != WAIT_OBJECT_0)
        CancelIo(device->file);
    return GetOverlappedResult(device->file, &overlapped, &count, TRUE) != 0;
}

}  // namespace

DeviceHandle transport_open(const PathChar *device_path, OpenMode mode, DeviceIdentity &identity,
                            OpenFailure &failure)
{
    // Overlapped, so that an I/O can be waited for with a limit: a synchronous one can't be
    // called off on Windows XP, which the images still run on (CancelIo can).
    const DWORD share = mode == OPEN_EXCLUSIVE ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE file = CreateFileW(device_path, GENERIC_READ | GENERIC_WRITE, share, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        failure = failure_of_open(GetLastError());
        return nullptr;
    }
    if (!read_identity(file, identity, failure)) {
        CloseHandle(file);
        return nullptr;
    }
    HANDLE holder = hold_board(device_path, mode);
    if (!holder) {
        CloseHandle(file);
        failure = OPEN_IN_USE;
        return nullptr;
    }
    HidDevice *device = static_cast<HidDevice *>(malloc(sizeof(HidDevice)));
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!device || !done) {
        free(device);
        if (done)
            CloseHandle(done);
        CloseHandle(holder);
        CloseHandle(file);
        failure = OPEN_NO_MEMORY;
        return nullptr;
    }
    device->file = file;
    device->done = done;
    device->holder = holder;
    return device;
}

void transport_close(DeviceHandle device)
{
    HidDevice *hid = static_cast<HidDevice *>(device);
    CloseHandle(hid->file);
    CloseHandle(hid->done);
    CloseHandle(hid->holder);
    free(hid);
}

// The count written decides, not WriteFile's result: a short write is a failed one.
bool transport_write(DeviceHandle device, const uint8_t *report, uint32_t length)
{
    HidDevice *hid = static_cast<HidDevice *>(device);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = hid->done;
    DWORD written = 0;
    finish_io(hid, overlapped, WriteFile(hid->file, report, length, nullptr, &overlapped),
              IO_WAIT_MS, written);
    return written == length;
}

bool transport_read(DeviceHandle device, uint8_t *report, uint32_t length, uint32_t &count,
                    uint32_t wait_ms)
{
    HidDevice *hid = static_cast<HidDevice *>(device);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = hid->done;
    DWORD read = 0;
    const bool done = finish_io(
        hid, overlapped, ReadFile(hid->file, report, length, nullptr, &overlapped), wait_ms, read);
    count = read;
    return done;
}

// A read of a report that is queued already ends inside ReadFile, on Wine as on Windows, while
// one that would wait is left pending: that one is called off (HidD_FlushQueue would be one
// call, but Wine 8's class driver does not support it). A report that came meanwhile is taken
// all the same, and the next read looks again.
void transport_discard_input(DeviceHandle device, uint8_t *scratch, uint32_t length)
{
    HidDevice *hid = static_cast<HidDevice *>(device);
    for (int taken = 0; taken < MAX_STALE_REPORTS; ++taken) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = hid->done;
        if (ReadFile(hid->file, scratch, length, nullptr, &overlapped))
            continue;
        if (GetLastError() != ERROR_IO_PENDING)
            return;
        CancelIo(hid->file);
        DWORD count = 0;
        if (!GetOverlappedResult(hid->file, &overlapped, &count, TRUE))
            return;
    }
}

uint32_t transport_clock_ms()
{
    return GetTickCount();
}

PathChar *copy_device_path(const PathChar *device_path)
{
    return _wcsdup(device_path);
}
