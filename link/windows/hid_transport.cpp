// The board link's transport on Windows: the HID class driver through CreateFileW, HID.dll's
// attributes and capabilities, WriteFile that the caller waits for a bounded time, and one
// ReadFile kept posted on the handle between exchanges, whose end is seen without a system call.
#include "board_transport.h"

#include "hid_headers.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

// A board answers within a few milliseconds, a slow one within a few hundred. A reply that the
// platform's HID stack lost (seen under Wine: the report reached hidraw, the read never ended)
// must not hold the caller for ever: after this long a write is called off and fails, and a
// read is given up on.
constexpr DWORD IO_WAIT_MS = 2000;
const uint32_t TRANSPORT_REPLY_WAIT_MS = IO_WAIT_MS;

namespace {

// A read posted on the device: its OVERLAPPED, with an event of its own, the thread that posted
// it, and the buffer it reads into, input report length bytes.
struct PostedRead {
    OVERLAPPED io;
    bool posted;          // a read was posted and what it brought is not taken yet
    const void *thread;   // its thread's block (NtCurrentTeb): read in place, no import and no
                          // system call, unique among the threads that live
    uint8_t *report;
};

// An open HID device: the file opened overlapped, the event its writes signal, the named object
// that tells other programs of ours how the board is held (see hold_board), and its reads. One is
// posted on the handle between exchanges, so that a report that comes meanwhile lands in it and
// the next drain sees it without a system call. An exchange posts the second one once its command
// is written, where a bare ReadFile would come, so that the read after the reply is under way
// while the board works: reads[front] was posted first and takes the next report.
struct HidDevice {
    HANDLE file;
    HANDLE done;
    HANDLE holder;
    DWORD report_length;
    int front;            // which of the two reads takes the next report
    PostedRead reads[2];
};

// What a close waits, after cancelling, for the driver to end the posted reads.
constexpr DWORD CLOSE_WAIT_MS = IO_WAIT_MS;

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

// Posts one of the device's reads. A report queued already ends it inside ReadFile, on Wine as on
// Windows, and shows as any ended read does. A read that fails at once (the device has gone)
// leaves it unposted, and the next call posts again.
void post_read(HidDevice *hid, PostedRead &read)
{
    read.thread = NtCurrentTeb();
    read.posted = ReadFile(hid->file, read.report, hid->report_length, nullptr, &read.io) ||
                  GetLastError() == ERROR_IO_PENDING;
}

// Whether a posted read has ended with a status: the system writes it into the OVERLAPPED, so
// asking costs no system call.
bool read_ended(const PostedRead &read)
{
    return HasOverlappedIoCompleted(&read.io);
}

// Whether a posted read is over. A read is called off when its thread ends, and under Wine one
// through its HID class driver then only sets its event and never writes its status (Windows
// writes it): a read of another thread's is asked for its event as well, one system call, made
// only when the handle has passed from one thread to another.
bool read_over(const PostedRead &read)
{
    return read_ended(read) || (read.thread != NtCurrentTeb() &&
                                WaitForSingleObject(read.io.hEvent, 0) == WAIT_OBJECT_0);
}

// The read that takes the device's next report, posted now if none is; false when it can't be.
PostedRead *front_read(HidDevice *hid)
{
    if (!hid->reads[hid->front].posted) {
        hid->front ^= 1;
        if (!hid->reads[hid->front].posted)
            post_read(hid, hid->reads[hid->front]);
    }
    PostedRead &front = hid->reads[hid->front];
    return front.posted ? &front : nullptr;
}

// The front read's report has been taken, or dropped: the other read is next.
void take_front(HidDevice *hid)
{
    hid->reads[hid->front].posted = false;
    hid->front ^= 1;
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
    const DWORD report_length = identity.input_report_length;
    HidDevice *device = static_cast<HidDevice *>(malloc(sizeof(HidDevice) + 2 * report_length));
    HANDLE events[3] = {CreateEventW(nullptr, TRUE, FALSE, nullptr),
                        CreateEventW(nullptr, TRUE, FALSE, nullptr),
                        CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    if (!device || !events[0] || !events[1] || !events[2]) {
        free(device);
        for (HANDLE event : events)
            if (event)
                CloseHandle(event);
        CloseHandle(holder);
        CloseHandle(file);
        failure = OPEN_NO_MEMORY;
        return nullptr;
    }
    memset(device, 0, sizeof(HidDevice));
    device->file = file;
    device->done = events[2];
    device->holder = holder;
    device->report_length = report_length;
    // Nothing is posted yet: the first drain posts the front read.
    uint8_t *buffers = reinterpret_cast<uint8_t *>(device + 1);
    for (int i = 0; i < 2; ++i) {
        device->reads[i].io.hEvent = events[i];
        device->reads[i].report = buffers + i * report_length;
    }
    return device;
}

// The posted reads are called off and waited for before their buffers are freed: CancelIo ends
// those that this thread posted, closing the file those that another thread did. Should the driver
// never end one, the record stays allocated: the driver may still write into it.
void transport_close(DeviceHandle device)
{
    HidDevice *hid = static_cast<HidDevice *>(device);
    bool pending = false;
    for (const PostedRead &read : hid->reads)
        pending = pending || (read.posted && !read_ended(read));
    if (pending)
        CancelIo(hid->file);
    CloseHandle(hid->file);
    CloseHandle(hid->done);
    CloseHandle(hid->holder);
    const DWORD started = GetTickCount();
    for (const PostedRead &read : hid->reads) {
        const DWORD waited = GetTickCount() - started;
        if (read.posted && !read_ended(read) &&
            (waited >= CLOSE_WAIT_MS ||
             WaitForSingleObject(read.io.hEvent, CLOSE_WAIT_MS - waited) != WAIT_OBJECT_0) &&
            !read_ended(read))
            return;
    }
    for (const PostedRead &read : hid->reads)
        CloseHandle(read.io.hEvent);
    free(hid);
}

// The count written decides, not WriteFile's result: a short write is a failed one. A write still
// under way after the wait is called off, with this thread's posted read (the next drain posts it
// again), and waited for, so that nothing reads the caller's buffer after.
bool transport_write(DeviceHandle device, const uint8_t *report, uint32_t length)
{
    HidDevice *hid = static_cast<HidDevice *>(device);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = hid->done;
    if (!WriteFile(hid->file, report, length, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        return false;
    if (!HasOverlappedIoCompleted(&overlapped) &&
        WaitForSingleObject(hid->done, IO_WAIT_MS) != WAIT_OBJECT_0)
        CancelIo(hid->file);
    DWORD written = 0;
    GetOverlappedResult(hid->file, &overlapped, &written, TRUE);
    return written == length;
}

// Waits at most wait_ms for the front read and takes its report. The other read is posted first
// if it is not, so that it is under way for the report after this one. A read not over by then
// stays posted, not called off: the report it brings later is dropped by the next drain. A read
// is its thread's, and one that was called off (its thread ended, as when a handle passes from
// one thread to the next, or a write timed out) brought nothing: the next is waited for within
// the same wait. Its event set with no status written is such a read under Wine (read_over).
bool transport_read(DeviceHandle device, uint8_t *report, uint32_t length, uint32_t &count,
                    uint32_t wait_ms)
{
    HidDevice *hid = static_cast<HidDevice *>(device);
    const DWORD started = GetTickCount();
    for (;;) {
        PostedRead *front = front_read(hid);
        if (!front)
            return false;
        PostedRead &next = hid->reads[hid->front ^ 1];
        if (!next.posted)
            post_read(hid, next);
        const DWORD waited = GetTickCount() - started;
        if (!read_ended(*front) &&
            (waited >= wait_ms ||
             WaitForSingleObject(front->io.hEvent, wait_ms - waited) != WAIT_OBJECT_0))
            return false;
        DWORD read = 0;
        if (GetOverlappedResult(hid->file, &front->io, &read, FALSE)) {
            memcpy(report, front->report, read < length ? read : length);
            count = read;
            take_front(hid);
            return true;
        }
        const DWORD error = GetLastError();
        take_front(hid);
        if (error != ERROR_OPERATION_ABORTED && error != ERROR_IO_INCOMPLETE)
            return false;
    }
}

// Drops what the posted reads brought since the last reply was taken (a reply that came after an
// exchange gave up on it, a report nobody asked for), and what is queued behind it, each of which
// ends a read posted again inside ReadFile. When nothing came, as before most exchanges, this
// only looks at the front read and, on the thread that posted it, makes no system call. scratch
// is not needed: the reads have buffers of their own.
void transport_discard_input(DeviceHandle device, uint8_t *, uint32_t)
{
    HidDevice *hid = static_cast<HidDevice *>(device);
    for (int taken = 0; taken < MAX_STALE_REPORTS; ++taken) {
        const PostedRead *front = front_read(hid);
        if (!front || !read_over(*front))
            return;
        take_front(hid);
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
