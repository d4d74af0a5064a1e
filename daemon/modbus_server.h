// kestrumd's Modbus TCP server: the boards as one register map each (modbus_map.h), a board per
// unit (modbus_units.h). One thread serves every client from one poll() loop, reading each into
// a buffer of its own a frame at a time, so that a client that sends nothing, half a frame or a
// length that lies holds only its own slot until its idle timeout closes it; libmodbus makes
// the listening socket and every reply (modbus_reply from a mapping filled from the board's
// state, modbus_reply_exception). A write is answered once the board's owner has sent it.
#pragma once

#include "board_table.h"
#include "daemon_config.h"

#include <string>

// The boards' units and the owners' wake-up, before any board is taken: each board gets its
// unit as it comes. False with why when the wake-up can't be made.
bool start_modbus_units(const DaemonSettings &settings, std::string &error);
// Listens on the settings' address (502 or, where the daemon may not bind it and no port was
// given, 1502) and starts the thread; false with why when it can't listen.
bool start_modbus(const DaemonSettings &settings, std::string &error);
// What SIGHUP may change: the fixed units, whether the configuration may be written.
void update_modbus(const DaemonSettings &settings);
// The board table's listener: a board seen gets its unit; a write waiting is looked at again.
void modbus_board_changed(BoardSlot &slot, const BoardState &state, const BoardChange &change);
// The clients connected now, from any thread.
int modbus_client_count();
// Closes every connection and the listener, and ends the thread; after the board table has
// stopped, since its owners wake the server.
void stop_modbus();
