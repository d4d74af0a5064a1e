// kestrumd on an MQTT broker (libmosquitto): the connection, kept by a thread of its own that
// connects again with back-off whenever the broker goes; the boards' state published (see
// mqtt_topics.h) and all of it again at each connect; the sets taken to the board table; Home
// Assistant's discovery. Polling never waits for the broker: what changes while it is away is
// published with everything else when it is back.
#pragma once

#include "board_table.h"
#include "daemon_config.h"

#include <string>

// Makes the client and starts its thread; false with why when the settings can't be used (a
// TLS file libmosquitto refuses, say).
bool start_mqtt(const DaemonSettings &settings, std::string &error);
// What SIGHUP may change while connected: Home Assistant's discovery on or off, the boards'
// labels, the boards owned (whose discovery a stale config is checked against).
void update_mqtt(const DaemonSettings &settings);
// The board table's listener: publishes what changed.
void mqtt_board_changed(BoardSlot &slot, const BoardState &state, const BoardChange &change);
// Whether the broker has the connection now, from any thread.
bool mqtt_connected();
// A board no longer owned: its discovery is taken back and it is published offline.
void mqtt_board_removed(const std::string &name, const BoardState &state);
// Publishes the daemon offline, disconnects and ends the thread, waiting a few seconds at most;
// false when the thread did not end (a connect hanging in the resolver): it still uses what
// the process's exit would destroy.
bool stop_mqtt();
