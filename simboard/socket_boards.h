// The socket way in, the Linux server's way for tests on the host itself, which has no USB
// gadget: every plugged board listens on a Unix socket of its own beside the control socket,
// SOCK_SEQPACKET so that one packet is one report, and answers each output report written
// there as a device would. The link's socket transport (socket_transport.cpp) is its client: a
// test build of libkestrum and of the programs over it reaches these boards as the shipped
// build reaches hidraw nodes.
//
// On each connection the board first sends its identity as one text packet,
//     kestrum-sim vid=0x1352 pid=0x0120 inlen=65 outlen=65 port=sim00 serial=0001
// (as at its plug; the serial last, possibly empty), then takes output reports and sends the
// input reports of its answers, each whole with its report ID in byte 0. Beside each socket a
// file of the same path and ".lock" is what openers flock(), as they flock a hidraw node.
#pragma once

#include "server_commands.h"

#include <string>
#include <vector>

// The socket of board index in generation (a replug "moved" makes another), in directory.
std::string socket_board_path(const std::string &directory, int index, int generation);
// Refuses the settings that only the stand-ins act on.
bool socket_check_settings(const BoardModel &model, std::string &error);
// Makes the listening sockets of the plugged boards that have none; each is the board's
// device once it listens. Unlocked.
bool socket_plug(const std::vector<Board *> &boards, std::string &error);
// Closes the board's socket and every connection to it, and returns once they have ended.
// Unlocked.
void socket_unplug(Board &board);
// Removes every socket and lock file of the server's boards. Unlocked.
void socket_unplug_all();
