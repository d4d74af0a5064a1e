// Board names on Linux: each board's from its USB device, which libudev reads from sysfs
// without opening the board, after find_boards has listed it.
#include "board_discovery.h"

#include <libudev.h>

#include <cstdio>
#include <cstring>

namespace {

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

uint32_t find_named_boards(DeviceList &list)
{
    DeviceNode *before = list.tail;
    const uint32_t count = find_boards(list);
    udev *context = udev_new();
    if (!context)
        return count;
    for (DeviceNode *node = before ? before->next : list.head; node; node = node->next)
        read_board_name(context, node->path, node->name);
    udev_unref(context);
    return count;
}
