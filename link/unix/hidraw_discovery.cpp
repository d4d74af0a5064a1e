// Discovery on Linux: hidapi's enumeration of the hidraw nodes (through libudev, in the order
// of their sysfs paths), which reads each device's USB IDs without opening it; each board's
// name from its USB device, which libudev reads from sysfs without opening it either.
#include "board_discovery.h"

#include <hidapi.h>
#include <libudev.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// hidapi keeps process-wide state without a lock (its initialisation, and an error string that
// a failed or empty enumeration frees and sets): two threads in it at once free it twice.
std::mutex hidapi_lock;

// hidapi lists a device once per top-level collection; the list holds each path once.
bool is_listed(const DeviceList &list, const char *device_path)
{
    for (const DeviceNode *node = list.head; node; node = node->next)
        if (strcmp(node->path, device_path) == 0)
            return true;
    return false;
}

// The name of the board at /dev/hidrawN: the USB device's serial number string, else its
// port path ("usb-" and the kernel's BUS-PORT[.PORT...], e.g. usb-1-1.2), which is the same
// for whatever is plugged into that port and survives a replug and a reboot on the same
// machine. A board on no USB device (none is made so) gets the HID device's name instead.
void read_board_name(udev *context, const char *device_path, char (&name)[BOARD_NAME_SIZE])
{
    const char *slash = strrchr(device_path, '/');
    udev_device *node = udev_device_new_from_subsystem_sysname(context, "hidraw",
                                                               slash ? slash + 1 : device_path);
    udev_device *usb = node ? udev_device_get_parent_with_subsystem_devtype(node, "usb",
                                                                            "usb_device")
                            : nullptr;
    char place[BOARD_NAME_SIZE] = "";
    const char *serial = nullptr;
    if (usb) {
        serial = udev_device_get_sysattr_value(usb, "serial");
        snprintf(place, sizeof place, "usb-%s", udev_device_get_sysname(usb));
    } else if (udev_device *hid = node ? udev_device_get_parent_with_subsystem_devtype(
                                             node, "hid", nullptr)
                                       : nullptr) {
        snprintf(place, sizeof place, "hid-%s", udev_device_get_sysname(hid));
    }
    make_board_name(serial, place, name);
    if (node)
        udev_device_unref(node);
}

}  // namespace

uint32_t find_boards(DeviceList &list)
{
    uint32_t count = 0;
    std::lock_guard<std::mutex> hold(hidapi_lock);
    udev *context = udev_new();
    hid_device_info *devices = hid_enumerate(BOARD_VENDOR_ID, 0);
    for (const hid_device_info *device = devices; device; device = device->next) {
        if (!is_board(device->vendor_id, device->product_id) || is_listed(list, device->path))
            continue;
        char name[BOARD_NAME_SIZE] = "";
        if (context)
            read_board_name(context, device->path, name);
        if (append_board(list, device->path, device->vendor_id, device->product_id, name))
            ++count;
    }
    hid_free_enumeration(devices);
    if (context)
        udev_unref(context);
    return count;
}
