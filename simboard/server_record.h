// The board server's record: one line per event, "<t_us> <board> <kind> [hex]", kept for the
// record command and appended to the record file as it happens. Portable; the lock is the
// server's (every call here is made with it held).
#pragma once

#include "board_model.h"

#include <string>

// Records one event of board: kind is open, close, out, unplug or plug; bytes only for out,
// exactly as received, report ID first.
void record_event(int board, const char *kind, const Report *bytes);
// The recorded lines of every board (board -1) or of one, each ending in a newline.
std::string record_lines(int board);
// Empties the record; the record file keeps everything.
void record_clear();
