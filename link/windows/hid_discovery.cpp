// Discovery on Windows: the present HID interfaces from SetupAPI, each opened briefly to ask
// HID.dll for its USB IDs.
#include "hid_discovery.h"

#include "hid_headers.h"
#include <setupapi.h>

#include <cstdlib>

// Opens the device briefly to ask for its USB IDs, and a board's name when there is a namer;
// the probe handle never outlives the call. It asks for no access to the device, which the
// class driver allows even while another program has the board open for itself alone: that
// board is listed, and its open then says why it failed.
static bool probe_device(const wchar_t *device_path, BoardNamer namer, uint16_t &vendor_id,
                         uint16_t &product_id, char (&name)[BOARD_NAME_SIZE])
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
    if (read && namer && is_board(vendor_id, product_id))
        namer(probe, device_path, name);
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

uint32_t find_hid_boards(DeviceList &list, BoardNamer namer)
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
        if (detail && probe_device(detail->DevicePath, namer, vendor_id, product_id, name) &&
            is_board(vendor_id, product_id) &&
            append_board(list, detail->DevicePath, vendor_id, product_id, name))
            ++count;
        free(detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

uint32_t find_boards(DeviceList &list)
{
    return find_hid_boards(list, nullptr);
}
