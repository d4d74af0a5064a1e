// The stand-ins with a board at the driver level in the prefix: this program sits in sim/,
// beside the stand-in DLLs, while a device of the minidriver (and Wine's own HID devices) are
// there for every program of the prefix.
#include "hid_devices.h"
#include "sim_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Devices are the prefix's: a board at the driver level (and Wine's own HID devices) are there
// for every program, yet the stand-ins enumerate only the pipes of their own session's server.
TEST(SimStandIns, SeeNoDeviceOfTheDriverLevel)
{
    ASSERT_TRUE(sim_start_driver("board\n"));
    ASSERT_FALSE(sim_device_instance(0).empty());
    EXPECT_EQ(hid_interface_paths(), std::vector<std::wstring>{sim_device_path(0)});
    sim_stop();
}

