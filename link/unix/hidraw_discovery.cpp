// Discovery on Linux: hidapi's enumeration of the hidraw nodes (through libudev, in the order
// of their sysfs paths), which reads each device's USB IDs without opening it.
#include "board_discovery.h"

#include <hidapi.h>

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

}  // namespace

uint32_t find_boards(DeviceList &list)
{
    uint32_t count = 0;
    std::lock_guard<std::mutex> hold(hidapi_lock);
    hid_device_info *devices = hid_enumerate(BOARD_VENDOR_ID, 0);
    for (const hid_device_info *device = devices; device; device = device->next)
        if (is_board(device->vendor_id, device->product_id) && !is_listed(list, device->path) &&
            append_board(list, device->path, device->vendor_id, device->product_id))
            ++count;
    hid_free_enumeration(devices);
    return count;
}
