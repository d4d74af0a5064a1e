// The way in by which a test program that is built twice meets the simulated board: in sim/
// through the stand-in DLLs, or, built with KESTRUM_TEST_DRIVER_LEVEL into platform/, on Wine's
// own HID stack against devices of the simulated board's minidriver. Header only, so that each
// program's own definition decides.
#pragma once

#include "hid_devices.h"
#include "sim_client.h"

#include <string>

#ifdef KESTRUM_TEST_DRIVER_LEVEL
constexpr bool DRIVER_LEVEL = true;
#else
constexpr bool DRIVER_LEVEL = false;
#endif

// Starts the board server with the boards of config, by this program's way in.
inline bool start_boards(const char *config)
{
    return DRIVER_LEVEL ? sim_start_driver(config) : sim_start(config);
}

// A program of the build by the same way in, for start_program: the copy beside the test in
// sim/, or from platform/ the shipped one, which meets Wine's own HID stack.
inline std::wstring program_of_build(const wchar_t *name)
{
    return DRIVER_LEVEL ? std::wstring(L"..\\") + name : std::wstring(name);
}

// The path under which the platform presents simulated board; "" when it presents none.
inline std::wstring device_path(int board)
{
    return DRIVER_LEVEL ? hid_path_of_device(sim_device_instance(board)) : sim_device_path(board);
}
