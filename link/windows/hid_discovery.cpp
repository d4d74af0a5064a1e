// Discovery on Windows: the present HID interfaces from SetupAPI, each opened briefly to ask
// HID.dll for its USB IDs, and a board's for its serial number string, which names it.
#include "board_discovery.h"

#include "hid_headers.h"
#include <setupapi.h>

#include <cstdlib>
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

// Opens the device briefly to ask for its USB IDs, and a board's name; the probe handle never
// outlives the call. It asks for no access to the device, which the class driver allows even
// while another program has the board open for itself alone: that board is listed, and its
// open then says why it failed.
static bool probe_device(const wchar_t *device_path, uint16_t &vendor_id, uint16_t &product_id,
                         char (&name)[BOARD_NAME_SIZE])
{
    HANDLE probe = CreateFileW(device_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return false;
    HIDD_ATTRIBUTES attributes = {};
    attributes.Size = sizeof(attributes);
    const bool read = HidD_GetAttributes(probe, &attributes);
    vendor_id = attributes.VendorID;
    product_id = attributes.ProductID;
    if (read && is_board(vendor_id, product_id))
        read_board_name(probe, device_path, name);
    CloseHandle(probe);
    return read;
}

// Fetches the path of one interface into a buffer that the caller frees; null when the
// interface tells no usable size or its detail can't be read.
static SP_DEVICE_INTERFACE_DETAIL_DATA_W *read_interface_detail(HDEVINFO set,
                                                                SP_DEVICE_INTERFACE_DATA &iface)
{
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &required, nullptr);
    // A size below the record's own would have the detail call write past the buffer.
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return nullptr;
    auto *detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(malloc(required));
    if (!detail)
        return nullptr;
    // The size member counts the fixed part only: 8 on x64, 6 on x86 (packed record).
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    DWORD size = 0;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, required, &size, nullptr)) {
        free(detail);
        return nullptr;
    }
    return detail;
}

uint32_t find_boards(DeviceList &list)
{
    uint32_t count = 0;
    GUID hid_guid;
    HidD_GetHidGuid(&hid_guid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid_guid, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return 0;

    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA iface = {};
        iface.cbSize = sizeof(iface);
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid_guid, index, &iface))
            break;
        SP_DEVICE_INTERFACE_DETAIL_DATA_W *detail = read_interface_detail(set, iface);
        uint16_t vendor_id = 0, product_id = 0;
        char name[BOARD_NAME_SIZE] = "";
        if (detail && probe_device(detail->DevicePath, vendor_id, product_id, name) &&
            is_board(vendor_id, product_id) &&
            append_board(list, detail->DevicePath, vendor_id, product_id, name))
            ++count;
        free(detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}
