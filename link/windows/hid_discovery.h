// What discovery on Windows shares with the reading of board names (hid_board_names.cpp),
// which only kestrum-cli and libkestrum link: the panel shows no name, so its image reads none.
#pragma once

#include "board_discovery.h"

#include <windows.h>

// Names a board from the probe handle that discovery holds open on it, and its device path.
using BoardNamer = void (*)(HANDLE probe, const wchar_t *device_path,
                            char (&name)[BOARD_NAME_SIZE]);

// find_boards, each board named by namer while its probe is open; with no namer every name
// stays "".
uint32_t find_hid_boards(DeviceList &list, BoardNamer namer);
