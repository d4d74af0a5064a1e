// A simulated board at the driver level: a root device in the prefix, served by the minidriver
// kestrum_hid.sys, which Wine's own HID stack presents to every program. The devices are made
// and removed by simdriver.exe (64-bit, whichever build this is); this holds what the board
// server tells it.
#pragma once

#include "board_model.h"

#include <string>
#include <vector>

struct DevicePlug {
    std::wstring instance;   // the root device's instance ID
    std::wstring pipe;       // the board's pipe for the driver, \\.\pipe\...
    BoardModel model;        // identity and report lengths as at the plug
};

// The instance ID of board index of a session: ROOT\VID_xxxx&PID_xxxx\KS_<session>_<index>.
// Its last part ends up in the HID device path, so a board plugged in again keeps its path.
std::wstring device_instance(const std::wstring &session, int index, const BoardModel &model);
// A vendor-defined report descriptor without report IDs: one input report of inlen - 1 bytes
// and one output report of outlen - 1 bytes, so that HidP_GetCaps reports inlen and outlen.
Report report_descriptor(const BoardModel &model);
// Makes the devices, each started by the time this returns; false with the tool's complaint on
// stderr when any could not be made.
bool plug_devices(const std::vector<DevicePlug> &plugs);
// Removes the devices, as unplugging does; false when any could not be removed.
bool unplug_devices(const std::vector<std::wstring> &instances);
