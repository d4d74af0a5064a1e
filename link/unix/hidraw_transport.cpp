// The board link's transport on Linux: the kernel's hidraw nodes, opened by their path. The
// device's IDs and report descriptor are read through the descriptor that was opened (hidraw's
// ioctls), so that what is checked is what is talked to; the node is locked with flock(), so
// that two programs of ours never share one board's replies.
#include "board_transport.h"

#include "report_descriptor.h"

#include <linux/hidraw.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

// A real board answers within milliseconds; a board that has gone, or a reply that was lost,
// ends the exchange after this instead of blocking it for ever.
const uint32_t TRANSPORT_REPLY_WAIT_MS = 1000;

namespace {

// An open hidraw node: its file descriptor, opened non-blocking so that a read never waits
// but in poll(), whose wait is bounded.
struct HidrawDevice {
    int file;
};

int device_file(DeviceHandle device)
{
    return static_cast<HidrawDevice *>(device)->file;
}

OpenFailure failure_of_open(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return OPEN_NO_ACCESS;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR:
        return OPEN_NO_DEVICE;
    }
    return OPEN_NOT_OPENED;
}

// ioctl, taken again when a signal broke into it.
int device_ioctl(int file, unsigned long request, void *argument)
{
    int result;
    do
        result = ioctl(file, request, argument);
    while (result < 0 && errno == EINTR);
    return result;
}

// The IDs and both report lengths of the opened node; false when it is no hidraw node.
bool read_identity(int file, DeviceIdentity &identity)
{
    hidraw_devinfo info = {};
    if (device_ioctl(file, HIDIOCGRAWINFO, &info) < 0)
        return false;
    identity.vendor_id = uint16_t(info.vendor);
    identity.product_id = uint16_t(info.product);
    int size = 0;
    if (device_ioctl(file, HIDIOCGRDESCSIZE, &size) < 0 || size < 0 || size > HID_MAX_DESCRIPTOR_SIZE)
        return false;
    hidraw_report_descriptor descriptor = {};
    descriptor.size = uint32_t(size);
    if (device_ioctl(file, HIDIOCGRDESC, &descriptor) < 0)
        return false;
    return report_lengths_from_descriptor(descriptor.value, descriptor.size,
                                          identity.input_report_length,
                                          identity.output_report_length);
}

// The board for this program alone, or shared with the other shared openers. Advisory: it binds
// the programs that ask, which are ours.
bool lock_device(int file, OpenMode mode)
{
    int result;
    do
        result = flock(file, (mode == OPEN_EXCLUSIVE ? LOCK_EX : LOCK_SH) | LOCK_NB);
    while (result < 0 && errno == EINTR);
    return result == 0;
}

// One non-blocking read of a report; hidraw gives a report of a device that numbers none
// without a report number, so it goes in at byte 1 and the report is framed as on Windows.
// Returns the bytes read with the report ID byte, 0 when nothing is waiting, -1 on failure.
int read_report(int file, uint8_t *report, uint32_t length)
{
    ssize_t got;
    do
        got = read(file, report + 1, length - 1);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return errno == EAGAIN ? 0 : -1;
    if (got == 0)
        return -1;
    report[0] = 0;
    return int(got) + 1;
}

}  // namespace

DeviceHandle transport_open(const PathChar *device_path, OpenMode mode, DeviceIdentity &identity,
                            OpenFailure &failure)
{
    int file;
    do
        file = open(device_path, O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (file < 0 && errno == EINTR);
    if (file < 0) {
        failure = failure_of_open(errno);
        return nullptr;
    }
    failure = OPEN_NO_DEVICE;
    if (read_identity(file, identity)) {
        failure = OPEN_IN_USE;
        if (lock_device(file, mode)) {
            failure = OPEN_NO_MEMORY;
            if (HidrawDevice *device = static_cast<HidrawDevice *>(malloc(sizeof(HidrawDevice)))) {
                device->file = file;
                return device;
            }
        }
    }
    close(file);
    return nullptr;
}

void transport_close(DeviceHandle device)
{
    close(device_file(device));   // the lock goes with the last descriptor of the open
    free(device);
}

// hidraw takes the report number first and strips it for a device that numbers no reports. The
// kernel bounds the write itself (usbhid's output report waits at most USB_CTRL_SET_TIMEOUT).
bool transport_write(DeviceHandle device, const uint8_t *report, uint32_t length)
{
    ssize_t written;
    do
        written = write(device_file(device), report, length);
    while (written < 0 && errno == EINTR);
    return written == ssize_t(length);
}

// Waits in poll(), which also wakes when the device has gone; a signal that breaks into the
// wait does not end it: it goes on for what is left of wait_ms.
bool transport_read(DeviceHandle device, uint8_t *report, uint32_t length, uint32_t &count,
                    uint32_t wait_ms)
{
    const int file = device_file(device);
    const uint32_t started = transport_clock_ms();
    for (;;) {
        const int got = read_report(file, report, length);
        if (got > 0) {
            count = uint32_t(got);
            return true;
        }
        if (got < 0)
            return false;
        const uint32_t waited = transport_clock_ms() - started;
        if (waited >= wait_ms)
            return false;
        pollfd ready = {file, POLLIN, 0};
        const int polled = poll(&ready, 1, int(wait_ms - waited));
        if (polled < 0 && errno != EINTR)
            return false;
        if (polled > 0 && (ready.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
    }
}

void transport_discard_input(DeviceHandle device, uint8_t *scratch, uint32_t length)
{
    const int file = device_file(device);
    for (int taken = 0; taken < MAX_STALE_REPORTS && read_report(file, scratch, length) > 0;
         ++taken) {
    }
}

uint32_t transport_clock_ms()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u);
}

PathChar *copy_device_path(const PathChar *device_path)
{
    return strdup(device_path);
}
