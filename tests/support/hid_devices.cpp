/*
 * Lists the present HID interfaces, finds the path of one device, compares capabilities and runs a
 * blocking read on its own thread. hid_path_of_device searches what hid_interface_paths gives. For
 * a read, start_pending_read hands a PendingRead to the thread, which stores the outcome there;
 * pending_read_ended must report true before result and error are read.
 */
#include "hid_devices.h"

#include <gtest/gtest.h>
#include <setupapi.h>

#include <cwctype>

std::vector<std::wstring> hid_interface_paths()
{
    std::vector<std::wstring> paths;
    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return paths;
    SP_DEVICE_INTERFACE_DATA iface = {};
    iface.cbSize = sizeof iface;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid, index, &iface); ++index) {
        // The detail struct ends in a path of one character; the 2048 bytes give the real path
        // room. cbSize is still the struct's size, not the buffer's.
        union {
            SP_DEVICE_INTERFACE_DETAIL_DATA_W detail;
            BYTE bytes[2048];
        } data;
        data.detail.cbSize = sizeof data.detail;
        if (SetupDiGetDeviceInterfaceDetailW(set, &iface, &data.detail, sizeof data, nullptr, nullptr))
            paths.push_back(data.detail.DevicePath);
        else
            ADD_FAILURE() << "no detail for HID interface " << index << ", error " << GetLastError();
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

std::wstring hid_path_of_device(const std::wstring &instance)
{
    if (instance.empty())
        return L"";
    // HID\X\7&AB&0 gives #7&ab&0#; the marks at both ends keep a part of a longer ID from
    // matching. An ID without a backslash is used whole, as npos + 1 is 0.
    std::wstring mark = L"#" + instance.substr(instance.rfind(L'\\') + 1) + L"#";
    for (wchar_t &c : mark)
        c = wchar_t(towlower(c));
    for (const std::wstring &path : hid_interface_paths()) {
        std::wstring folded = path;
        for (wchar_t &c : folded)
            c = wchar_t(towlower(c));
        if (folded.find(mark) != std::wstring::npos)
            return path;
    }
    return L"";
}

void expect_board_caps(const HIDP_CAPS &caps, USHORT input_length, USHORT output_length)
{
    EXPECT_EQ(caps.UsagePage, 0xFF00);
    EXPECT_EQ(caps.Usage, 0x0001);
    EXPECT_EQ(caps.InputReportByteLength, input_length);
    EXPECT_EQ(caps.OutputReportByteLength, output_length);
    EXPECT_EQ(caps.FeatureReportByteLength, 0);
    EXPECT_EQ(caps.NumberLinkCollectionNodes, 1);
    EXPECT_EQ(caps.NumberInputValueCaps, 1);
    EXPECT_EQ(caps.NumberInputDataIndices, 1);
    EXPECT_EQ(caps.NumberOutputValueCaps, 1);
    EXPECT_EQ(caps.NumberOutputDataIndices, 1);
    EXPECT_EQ(caps.NumberInputButtonCaps + caps.NumberOutputButtonCaps +
                  caps.NumberFeatureButtonCaps + caps.NumberFeatureValueCaps,
              0);
}

static DWORD WINAPI read_one_report(void *param)
{
    auto *read = static_cast<PendingRead *>(param);
    BYTE report[65];
    DWORD count = 0;
    read->result = ReadFile(read->device, report, sizeof report, &count, nullptr);
    read->error = GetLastError();
    return 0;
}

bool start_pending_read(PendingRead &read, HANDLE device)
{
    // The thread writes through this address, so read must stay in place until pending_read_ended
    // returns true.
    read = {device, nullptr, TRUE, 0};
    read.thread = CreateThread(nullptr, 0, read_one_report, &read, 0, nullptr);
    return read.thread != nullptr;
}

bool thread_ended(HANDLE &thread, DWORD timeout_ms)
{
    // After a timeout the handle stays open, so the caller can ask again.
    if (WaitForSingleObject(thread, timeout_ms) != WAIT_OBJECT_0)
        return false;
    CloseHandle(thread);
    thread = nullptr;
    return true;
}

bool pending_read_ended(PendingRead &read, DWORD timeout_ms)
{
    return thread_ended(read.thread, timeout_ms);
}
