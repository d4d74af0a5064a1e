// The HID user-mode headers. mingw-w64 10.0's hidsdi.h and hidpi.h declare C functions without
// an extern "C" block of their own, so C++ would look for mangled names in hid.dll.
#pragma once

#include <windows.h>

extern "C" {
#include <hidsdi.h>
}
