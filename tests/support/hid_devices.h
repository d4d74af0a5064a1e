// HID devices as a test meets them through whichever hid.dll and setupapi.dll its folder gives
// it (the stand-ins in sim/, Wine's own in platform/): the present interfaces, the board's
// capabilities, and a read that waits on a thread of its own, as the program's read does.
#pragma once

#include <windows.h>

#include "hid_headers.h"

#include <string>
#include <vector>

// The paths of the present HID interfaces, in enumeration order; none when there is no set.
std::vector<std::wstring> hid_interface_paths();
// The path under which the platform presents the device of an instance ID (a simulated board's
// at the driver level, sim_device_instance): the HID stack puts the ID's last part into it.
// "" when no present interface is that device's.
std::wstring hid_path_of_device(const std::wstring &instance);

// The capabilities that the board's descriptor gives, the same by both ways in: one vendor
// collection (usage page 0xFF00, usage 1) with one value each way and nothing else.
void expect_board_caps(const HIDP_CAPS &caps, USHORT input_length, USHORT output_length);

// One ReadFile of a 65-byte report on device, on a thread of its own.
struct PendingRead {
    HANDLE device;
    HANDLE thread;
    BOOL result;
    DWORD error;   // GetLastError after the read
};

bool start_pending_read(PendingRead &read, HANDLE device);
// True once thread has ended within timeout_ms; its handle is then closed and null.
bool thread_ended(HANDLE &thread, DWORD timeout_ms);
// True once the read has ended within timeout_ms; the thread is then gone.
bool pending_read_ended(PendingRead &read, DWORD timeout_ms);
