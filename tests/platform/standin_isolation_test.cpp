// The stand-ins with a board at the driver level in the prefix: this program sits in sim/,
// beside the stand-in DLLs, while a device of the minidriver (and Wine's own HID devices) are
// there for every program of the prefix.
#include "sim_client.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <string>
#include <vector>

// Devices are the prefix's: a board at the driver level (and Wine's own HID devices) are there
// for every program, yet the stand-ins enumerate only the pipes of their own session's server.
TEST(SimStandIns, SeeNoDeviceOfTheDriverLevel)
{
    ASSERT_TRUE(sim_start_driver("board\n"));
    ASSERT_FALSE(sim_device_instance(0).empty());
    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    std::vector<std::wstring> paths;
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid, index, &data); ++index) {
        union {
            SP_DEVICE_INTERFACE_DETAIL_DATA_W detail;
            BYTE bytes[1024];
        } buffer;
        buffer.detail.cbSize = sizeof buffer.detail;
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, &buffer.detail, sizeof buffer,
                                                     nullptr, nullptr));
        paths.push_back(buffer.detail.DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(paths, std::vector<std::wstring>{sim_device_path(0)});
    sim_stop();
}

