// Finds the attached I/O boards: HID devices with the board's USB vendor and product IDs.
#pragma once

#include <windows.h>

#include <cstdint>

constexpr USHORT BOARD_VENDOR_ID = 0x1352;
constexpr USHORT BOARD_PRODUCT_IDS[] = {0x0120, 0x0121};

struct DeviceNode {
    DeviceNode *next;
    wchar_t *path;   // owned; handed to open_connection unchanged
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

// Whether the USB IDs are those of an I/O board.
bool is_board(USHORT vendor_id, USHORT product_id);
// Appends every attached board to list and returns how many it appended.
uint32_t find_boards(DeviceList &list);
// The USB vendor and product IDs of the HID device at device_path, read through a handle that
// is closed again at once; false when it can't be opened or doesn't tell them.
bool read_device_ids(const wchar_t *device_path, USHORT &vendor_id, USHORT &product_id);
