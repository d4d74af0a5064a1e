// The input lines' counts kept across restarts: one line a board, "NAME C0 ... C11" (J1's lines
// 0 to 7, then J2's 0 to 3), written by the daemon's main thread as a new file beside the old,
// synced and renamed over it, so that a crash leaves the old one whole.
#pragma once

#include "board_table.h"

#include <string>
#include <utility>
#include <vector>

using KeptCounts = std::vector<std::pair<std::string, BoardCounts>>;

// How often changed counts are written, and at the stop.
constexpr int COUNTER_SAVE_MS = 60000;

// Reads the counts of file into counts; a file that does not exist is none; a bad line is
// logged and left out.
void read_counter_file(const std::string &file, KeptCounts &counts);
// Writes counts to file; false when it can't (logged once until a write works again).
bool write_counter_file(const std::string &file, const KeptCounts &counts);
