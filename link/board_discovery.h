// Finds the attached I/O boards: HID devices with the board's USB vendor and product IDs.
#pragma once

#include "board_names.h"
#include "path_char.h"

#include <cstdint>

constexpr uint16_t BOARD_VENDOR_ID = 0x1352;
constexpr uint16_t BOARD_PRODUCT_IDS[] = {0x0120, 0x0121};

struct DeviceNode {
    DeviceNode *next;
    PathChar *path;        // owned; handed to open_connection unchanged
    uint16_t vendor_id;    // as the enumeration read them
    uint16_t product_id;
    char name[BOARD_NAME_SIZE];   // see make_board_name; "" when the platform told none
};

// The boards in enumeration order. It owns its nodes and each node its path.
struct DeviceList {
    DeviceNode *head = nullptr;
    DeviceNode *tail = nullptr;

    DeviceList() = default;
    DeviceList(const DeviceList &) = delete;
    DeviceList &operator=(const DeviceList &) = delete;
    ~DeviceList();
};

// Appends every attached board to list and returns how many it appended; their names stay "".
// It may be called from several threads at once.
uint32_t find_boards(DeviceList &list);

// find_boards with each board's name (board_names.h) read as well, for kestrum-cli and
// libkestrum: defined in the name reading that only they link (kestrum_board_names).
uint32_t find_named_boards(DeviceList &list);

// What each platform's find_boards shares: whether the IDs are a board's, and the append of a
// copy of a board's path, with its IDs and its name, at the list's tail (false when there is no
// memory).
bool is_board(uint16_t vendor_id, uint16_t product_id);
bool append_board(DeviceList &list, const PathChar *device_path, uint16_t vendor_id,
                  uint16_t product_id, const char *name = "");
