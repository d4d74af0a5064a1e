// The board link's transport on Linux: the kernel's hidraw nodes through hidapi's hidraw
// backend, with the report lengths read from the device's report descriptor in sysfs (hidapi
// 0.13 tells no report lengths).
#include "board_transport.h"

#include "report_descriptor.h"

#include <hidapi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The longest a read waits for an input report. A real board answers within milliseconds; a
// board that has gone, or a reply that was lost, ends the exchange after this instead of
// blocking it for ever.
constexpr int REPLY_TIMEOUT_MS = 1000;

// hidraw's descriptors are at most 4096 bytes (HID_MAX_DESCRIPTOR_SIZE).
constexpr size_t MAX_DESCRIPTOR_SIZE = 4096;

// Whether name is a hidraw node's, "hidraw" and its number.
bool is_hidraw_name(const char *name)
{
    const size_t digits = strlen(name) - strlen("hidraw");
    return strncmp(name, "hidraw", 6) == 0 && digits > 0 && digits < 10 &&
           strspn(name + 6, "0123456789") == digits;
}

// Reads both report lengths from /sys/class/hidraw/hidrawN/device/report_descriptor, which
// every user may read. Only a /dev/hidrawN path names such a node.
bool read_report_lengths(const char *device_path, uint16_t &input_length,
                         uint16_t &output_length)
{
    const char *slash = strrchr(device_path, '/');
    const char *name = slash ? slash + 1 : device_path;
    if (!is_hidraw_name(name))
        return false;
    char sysfs_path[64];
    snprintf(sysfs_path, sizeof sysfs_path, "/sys/class/hidraw/%s/device/report_descriptor", name);
    const int file = open(sysfs_path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    uint8_t descriptor[MAX_DESCRIPTOR_SIZE];
    size_t size = 0;
    ssize_t got = 0;
    while (size < sizeof descriptor &&
           (got = read(file, descriptor + size, sizeof descriptor - size)) > 0)
        size += size_t(got);
    close(file);
    return report_lengths_from_descriptor(descriptor, size, input_length, output_length);
}

}  // namespace

DeviceHandle transport_open(const PathChar *device_path, uint16_t &input_report_length,
                            uint16_t &output_report_length, OpenFailure &failure)
{
    hid_device *device = hid_open_path(device_path);
    if (!device) {
        // hidapi keeps no errno; the node tells whether it is there but denied to this user.
        failure = access(device_path, R_OK | W_OK) != 0 && errno == EACCES ? OPEN_NO_ACCESS
                                                                          : OPEN_NOT_OPENED;
        return nullptr;
    }
    if (!read_report_lengths(device_path, input_report_length, output_report_length)) {
        hid_close(device);
        failure = OPEN_BAD_REPORTS;
        return nullptr;
    }
    return device;
}

void transport_close(DeviceHandle device)
{
    hid_close(static_cast<hid_device *>(device));
}

// hidraw takes the report number first and strips it for a device that numbers no reports.
bool transport_write(DeviceHandle device, const uint8_t *report, uint32_t length)
{
    return hid_write(static_cast<hid_device *>(device), report, length) == int(length);
}

// hidraw gives a report of a device that numbers none without a report number: it goes in at
// byte 1, so that the report is framed as on Windows. hidapi's read waits in poll(), which
// also wakes when the device has gone; 0 means nothing came in time.
bool transport_read(DeviceHandle device, uint8_t *report, uint32_t length, uint32_t &count)
{
    const int read = hid_read_timeout(static_cast<hid_device *>(device), report + 1, length - 1,
                                      REPLY_TIMEOUT_MS);
    if (read <= 0)
        return false;
    report[0] = 0;
    count = uint32_t(read) + 1;
    return true;
}

PathChar *copy_device_path(const PathChar *device_path)
{
    return strdup(device_path);
}
