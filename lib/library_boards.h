// What the programs of our own that link the library in (kestrum-cli) use beside kestrum.h.
#pragma once

#include "kestrum.h"

// kestrum_open, telling in found how many boards the one enumeration found (so that a caller
// that reports a missing board needn't enumerate, and open every board, again).
int open_board_number(uint32_t number, kestrum_board **board, uint32_t &found);
