#include "board_arrivals.h"

#include <libudev.h>

#include <unistd.h>

namespace {

udev *context = nullptr;
udev_monitor *monitor = nullptr;

}  // namespace

int open_board_arrivals()
{
    context = udev_new();
    if (!context)
        return -1;
    // udevd's own events come once its rules have given the node its group; where no udevd runs
    // (a container given the devices) the kernel's are all there is, and a node not yet
    // accessible is tried again a second later.
    const char *source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    monitor = udev_monitor_new_from_netlink(context, source);
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        close_board_arrivals();
        return -1;
    }
    return udev_monitor_get_fd(monitor);
}

bool take_board_arrivals()
{
    bool any = false;
    // The monitor's socket does not block: null once nothing waits.
    while (udev_device *device = monitor ? udev_monitor_receive_device(monitor) : nullptr) {
        any = true;
        udev_device_unref(device);
    }
    return any;
}

void close_board_arrivals()
{
    if (monitor)
        udev_monitor_unref(monitor);
    monitor = nullptr;
    if (context)
        udev_unref(context);
    context = nullptr;
}
