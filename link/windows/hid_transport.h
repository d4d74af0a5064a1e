// The Windows transport's own view of an open device, for what only Windows code does with it.
#pragma once

#include "board_connection.h"

#include <windows.h>

// An open HID device: the file opened overlapped and the event its I/O signals.
struct HidDevice {
    HANDLE file;
    HANDLE done;
};

// The file handle of an open device, for the platform's own calls on it.
HANDLE transport_file(DeviceHandle device);
