// Discovery on Linux: hidapi's enumeration of the hidraw nodes (through libudev, in the order
// of their sysfs paths), which reads each device's USB IDs without opening it.
#include "board_discovery.h"

#include <hidapi.h>

#include <cstring>

namespace {

// hidapi lists a device once per top-level collection; the list holds each path once.
bool is_listed(const DeviceList &list, const char *device_path)
{
    for (const DeviceNode *node = list.head; node; node = node->next)
        if (strcmp(node->path, device_path) == 0)
            return true;
    return false;
}

}  // namespace

uint32_t find_boards(DeviceList &list)
{
    uint32_t count = 0;
    hid_device_info *devices = hid_enumerate(BOARD_VENDOR_ID, 0);
    for (const hid_device_info *device = devices; device; device = device->next)
        if (is_board(device->vendor_id, device->product_id) && !is_listed(list, device->path) &&
            append_board(list, device->path))
            ++count;
    hid_free_enumeration(devices);
    return count;
}

bool read_device_ids(const PathChar *device_path, uint16_t &vendor_id, uint16_t &product_id)
{
    bool found = false;
    hid_device_info *devices = hid_enumerate(0, 0);
    for (const hid_device_info *device = devices; device && !found; device = device->next)
        if (strcmp(device->path, device_path) == 0) {
            vendor_id = device->vendor_id;
            product_id = device->product_id;
            found = true;
        }
    hid_free_enumeration(devices);
    return found;
}
