// Stand-in setupapi.dll: enumerates the simulated boards of the session as HID device
// interfaces, with the record-size checks of the real calls.
// Our own definitions of these functions, so the header must not declare them imported.
#define _SETUPAPI_
#include <windows.h>
#include <setupapi.h>

#include "sim_control.h"
#include "standin_common.h"

#include <cstddef>
#include <cstring>
#include <sstream>

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

namespace {

struct DeviceEntry {
    std::wstring path;
    long detail_fail;
    long size_query;     // -1: the true size
};

// A snapshot taken by SetupDiGetClassDevsW, as the real set is: later changes show in the next.
struct DeviceSet {
    std::vector<DeviceEntry> devices;
};

LiveSet device_sets;

// Reads the session's boards from its server; false when no server answers.
bool read_boards(bool present_only, std::vector<DeviceEntry> &devices)
{
    std::string answer;
    if (sim_control_call(sim_session_name(), "list", answer) != SIM_OK)
        return false;
    std::istringstream lines(answer);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string index, path;
        if (!(words >> index >> path))
            continue;
        long plugged = 0;
        DeviceEntry entry = {sim_widen(path), 0, -1};
        const SettingWord settings[] = {
            {"plugged", &plugged},
            {"detail_fail", &entry.detail_fail},
            {"size_query", &entry.size_query},
        };
        parse_setting_words(line, settings, sizeof settings / sizeof settings[0]);
        if (plugged || !present_only)
            devices.push_back(entry);
    }
    return true;
}

// The set behind a handle the caller passes; null, with the last error set, for one we never
// gave out.
DeviceSet *find_set(HDEVINFO handle)
{
    if (!live_contains(device_sets, handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<DeviceSet *>(handle);
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace

STANDIN_EXPORT int kestrum_standin(void)
{
    return KESTRUM_STANDIN_MARK;
}

STANDIN_EXPORT HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *class_guid, PCWSTR enumerator,
                                                    HWND parent, DWORD flags)
{
    if (!class_guid && !(flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DeviceSet *set = new DeviceSet();
    // Boards are HID device interfaces: a setup-class query, or another interface class,
    // gets an empty set, as it would from a machine's own stack.
    const bool hid_interfaces =
        (flags & DIGCF_DEVICEINTERFACE) &&
        ((flags & DIGCF_ALLCLASSES) || IsEqualGUID(*class_guid, STANDIN_HID_GUID));
    std::vector<DeviceEntry> boards;
    if (!read_boards(flags & DIGCF_PRESENT, boards)) {
        delete set;
        SetLastError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
    if (hid_interfaces)
        set->devices = boards;
    live_add(device_sets, set);
    return set;
}

STANDIN_EXPORT BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA device,
                                                       const GUID *interface_guid, DWORD index,
                                                       PSP_DEVICE_INTERFACE_DATA data)
{
    const DeviceSet *set = find_set(handle);
    if (!set)
        return FALSE;
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (device && device->cbSize != sizeof(SP_DEVINFO_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (!interface_guid)
        return fail(ERROR_INVALID_PARAMETER);
    // With a device given, only that device's one interface is enumerated.
    const DWORD member = device ? device->DevInst - 1 + index : index;
    if (!IsEqualGUID(*interface_guid, STANDIN_HID_GUID) || member >= set->devices.size() ||
        (device && index > 0))
        return fail(ERROR_NO_MORE_ITEMS);
    data->InterfaceClassGuid = STANDIN_HID_GUID;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = member + 1;
    return TRUE;
}

STANDIN_EXPORT BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
    DWORD detail_size, PDWORD required_size, PSP_DEVINFO_DATA device)
{
    const DeviceSet *set = find_set(handle);
    if (!set)
        return FALSE;
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (data->Reserved == 0 || data->Reserved > set->devices.size())
        return fail(ERROR_INVALID_PARAMETER);
    // The size member counts the fixed part only, as the real call insists: 8 on x64 and 6 on
    // x86, where the record is packed.
    if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (!detail && detail_size != 0)
        return fail(ERROR_INVALID_USER_BUFFER);
    if (device && device->cbSize != sizeof(SP_DEVINFO_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);

    const DWORD member = DWORD(data->Reserved - 1);
    const DeviceEntry &entry = set->devices[member];
    const DWORD true_size = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                  (entry.path.size() + 1) * sizeof(WCHAR));
    if (detail_size < true_size) {
        if (required_size)
            *required_size = entry.size_query >= 0 ? DWORD(entry.size_query) : true_size;
        return fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (entry.detail_fail)
        return fail(ERROR_GEN_FAILURE);
    memcpy(detail->DevicePath, entry.path.c_str(), (entry.path.size() + 1) * sizeof(WCHAR));
    if (required_size)
        *required_size = true_size;
    if (device) {
        device->ClassGuid = STANDIN_HIDCLASS_GUID;
        device->DevInst = member + 1;
        device->Reserved = 0;
    }
    return TRUE;
}

STANDIN_EXPORT BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle)
{
    if (!live_remove(device_sets, handle))
        return fail(ERROR_INVALID_HANDLE);
    delete static_cast<DeviceSet *>(handle);
    return TRUE;
}
