// Board names on Windows: a board's serial number string, read through discovery's probe
// handle, else the place its device path tells. Only kestrum-cli and libkestrum link this.
#include "hid_discovery.h"

#include "hid_headers.h"

#include <cwchar>

// The place of a board without a serial number: "hid-" and the instance part of its device
// path (\\?\hid#vid_1352&pid_0120#7&2c5e1a7b&0&0000#{...}), '&' written '-'. Windows derives
// that part from the USB device's instance ID, which for a device without a serial number is
// made from its hub and port: the same port gives the same place. A path of another form (the
// stand-ins' pipes) gives its last part.
static void path_place(const wchar_t *device_path, char (&place)[BOARD_NAME_SIZE])
{
    const wchar_t *start = device_path, *end = nullptr;
    for (const wchar_t *c = device_path; *c; ++c)
        if (*c == L'\\')
            start = c + 1;
    const wchar_t *first = wcschr(start, L'#');
    const wchar_t *second = first ? wcschr(first + 1, L'#') : nullptr;
    if (second && (end = wcschr(second + 1, L'#')) != nullptr)
        start = second + 1;
    else
        end = start + wcslen(start);
    size_t length = 0;
    for (const char *prefix = "hid-"; *prefix; ++prefix)
        place[length++] = *prefix;
    for (const wchar_t *c = start; c < end && length + 1 < sizeof place; ++c)
        place[length++] = *c == L'&' ? '-' : *c < 0x80 ? char(*c) : '_';
    place[length] = '\0';
}

// The board's name from its serial number string, read through the probe handle, or else from
// its device path.
static void read_board_name(HANDLE probe, const wchar_t *device_path,
                            char (&name)[BOARD_NAME_SIZE])
{
    // A USB string descriptor holds at most 126 UTF-16 units.
    wchar_t serial[127] = L"";
    char serial_utf8[127 * 3 + 1] = "";
    if (HidD_GetSerialNumberString(probe, serial, sizeof serial - sizeof serial[0]))
        WideCharToMultiByte(CP_UTF8, 0, serial, -1, serial_utf8, sizeof serial_utf8, nullptr,
                            nullptr);
    char place[BOARD_NAME_SIZE];
    path_place(device_path, place);
    make_board_name(serial_utf8, place, name);
}

uint32_t find_named_boards(DeviceList &list)
{
    return find_hid_boards(list, read_board_name);
}
