// Pieces both stand-in DLLs need: their marker, the GUIDs they report, and the live-object sets
// that let a call refuse a handle or pointer it never gave out.
#pragma once

#include <windows.h>

#include <vector>

// What kestrum_standin returns: a test compares it to tell the stand-ins from Wine's DLLs.
constexpr int KESTRUM_STANDIN_MARK = 0x4B53494D;

// The HID device interface class.
constexpr GUID STANDIN_HID_GUID = {0x4D1E55B2, 0xF16F, 0x11CF,
                                   {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// The setup class of HID devices, which a device record names.
constexpr GUID STANDIN_HIDCLASS_GUID = {0x745A17A0, 0x74D3, 0x11D0,
                                        {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

struct LiveSet {
    SRWLOCK lock = SRWLOCK_INIT;
    std::vector<const void *> members;
};

void live_add(LiveSet &set, const void *member);
bool live_contains(LiveSet &set, const void *member);
// Removes member; false when it was not there.
bool live_remove(LiveSet &set, const void *member);
