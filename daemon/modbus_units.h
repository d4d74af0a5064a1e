// The Modbus units of the boards: a unit fixed per board name in the configuration, else the
// next free one from 1 when the board is first seen, remembered in a state file across
// restarts (the board seen longest ago first). Units 0 and 255 (and 248 to 254) are never a
// board's: Modbus TCP addresses a gateway itself with them, and a gateway forwards none of them.
#pragma once

#include "daemon_config.h"

#include <cstdint>
#include <string>
#include <vector>

// Starts the units: the fixed ones of boards, then those that state_file remembers (a unit a
// fixed one has taken, or a board that has a fixed one, is dropped). Logs what it can't read.
void start_units(const std::vector<BoardSetting> &boards, const std::string &state_file);
// The fixed units again (SIGHUP): a board whose fixed unit went keeps it as remembered.
void set_fixed_units(const std::vector<BoardSetting> &boards);

// The unit of the board of that name, which has come: a board that has none gets the lowest
// free one, or where none is free the unit of the board seen longest ago that is neither fixed
// nor there now (logged); the state file is written again. 0 when every unit is taken by
// boards there or fixed.
uint8_t unit_of_board(const std::string &name);
// The board of that name has gone: its unit may be taken when none is free.
void board_left(const std::string &name);
// The board of a unit into name; false when none has it.
bool board_of_unit(uint8_t unit, std::string &name);

// Forgets every unit (for the tests).
void clear_units();
