// Boards plugged in and out as udev tells of them: a hidraw device that came or went has the
// daemon look at the boards at once, rather than only at its next rescan.
#pragma once

// The descriptor to wait on for readable, or -1 where udev's events can't be read (no netlink
// socket allowed, say): then the rescan alone finds the boards.
int open_board_arrivals();
// Takes every event waiting; true when a hidraw device came, went or changed.
bool take_board_arrivals();
void close_board_arrivals();
