// A board's name: what stays the same for one board from plug to plug, so that a program can
// address it without its number or device path, which move.
#pragma once

#include <cstddef>

// Bytes of the longest name with its final NUL (kestrum.h's KESTRUM_NAME_SIZE).
constexpr size_t BOARD_NAME_SIZE = 128;

// Writes the name of a board into name: its USB serial number string (UTF-8) when the board
// reports a non-empty one, else place, the platform's word for where the board is plugged in
// (on Linux "usb-" and the kernel's port path). Every byte but ASCII letters, digits, '-', '_'
// and '.' is written as %XX, and a '.' that would start the name too, so that a name is one
// level of an MQTT topic, a file name and a shell word as it stands; a name that would not fit
// BOARD_NAME_SIZE ends in '~' and a hash of the whole text instead.
void make_board_name(const char *serial, const char *place, char (&name)[BOARD_NAME_SIZE]);
