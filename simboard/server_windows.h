// What the Windows board server's files share: the boards' pipe instances (board_pipes.cpp),
// by which the stand-ins and the driver reach a board, and the driver level's devices
// (driver_level.cpp).
#pragma once

#include <windows.h>

#include "server_commands.h"

#include <string>
#include <vector>

struct PipeInstance;

struct BoardWays {
    std::vector<PipeInstance *> instances;
};

// Boards are devices at the driver level as well (serve --driver).
extern bool driver_level;

// Which way in a pipe instance serves.
enum Way { WAY_STANDIN, WAY_DRIVER };

// Tops up the board's listening instances of both ways in while it can be opened. Locked.
void ensure_listeners(Board &board);
// Ends the board's instances (only the stand-ins' listening ones, or all) and waits until they
// are gone. Unlocked.
void stop_instances(Board &board, bool listening_standins_only);
// The in-quota the stand-ins' instances are made with for a board of this model.
DWORD standin_quota(const BoardModel &model);
// Tells the board's connected instances that its settings have changed. Locked.
void wake_instances(Board &board);
// A copy of the handle of the driver's connection to the board, null when it has none. Locked.
HANDLE duplicate_driver_connection(const Board &board);
// The pipe on which the board's device reaches it; one connection per device start.
std::wstring driver_pipe(const Board &board);

// Makes the devices of the plugged boards that have none yet. Unlocked.
bool plug_devices_of(const std::vector<Board *> &boards);
// Lets the board's driver go, then removes the device. Unlocked.
void unplug_device(Board &board, const std::string &device);
// Removes every device of the server's boards, so that none stays in the prefix after it.
void unplug_all_devices();
