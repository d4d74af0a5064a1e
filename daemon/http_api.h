// kestrumd's JSON API: the boards and the daemon as JSON objects, the requests that change
// something (a board's set, a pulse, a count's reset) taken to the board table, and the event
// ring that the server-sent events read. The ring is fixed and made at the start: the board
// owners' listener only copies a change into it and wakes the server, so that no owner ever
// waits for a client.
#pragma once

#include "board_table.h"
#include "daemon_config.h"

#include <cstdint>
#include <string>

// What the objects say of the boards' lines (names, pulses, counters) and of the daemon, at the
// start and at SIGHUP; a change of it is told in the events as the boards' "config".
void set_api_settings(const DaemonSettings &settings);

// {"boards": [BOARD...]}
std::string boards_json();
// BOARD of that name; false when no board of that name is owned.
bool board_json(const std::string &name, std::string &text);
// The daemon's own object.
std::string daemon_json();

// A request that changes something: what it asks of which board, once read.
struct ChangeAsk {
    int status = 0;            // the answer's status when it is answered at once; 0 waits
    std::string error;         // with it, the error's text; "" for {"ok": true}
    std::string board;         // a ticket's board, and the ticket itself
    uint64_t ticket = 0;
};
// Takes POST path (below /api/boards/) with its JSON body to the board table: a status and an
// error at once, or a ticket to wait for. Nothing changes unless all of it is good.
ChangeAsk ask_change(const std::string &path, const char *body, size_t length);
// Whether path is one that ask_change takes (for 404 against 405).
bool is_change_path(const std::string &path);
// A ticket's answer once the board has it or can't: 0 while it is still to come.
int ticket_status(const std::string &board, uint64_t ticket, std::string &error);

// The ring: events numbered from 1 for the whole daemon.
constexpr int EVENT_RING_SIZE = 1024;
// The board table's listener.
void http_board_changed(BoardSlot &slot, const BoardState &state, const BoardChange &change);
// One event of the daemon's own (its MQTT connection came or went).
void push_daemon_event();
// The number of the last event; 0 before any.
uint64_t last_event();
// An event's id is this run's tag and its number (RUN-SEQ), so that an id a browser kept from
// an earlier run of the daemon is not taken for one of this run's. The number of an id of
// this run, or 0 for any other text.
uint64_t event_of_id(const char *id);
enum EventRead { EVENT_READ, EVENT_GONE, EVENT_NOT_YET };
// Appends event number seq, as its lines of text/event-stream, to text; EVENT_GONE when the
// ring no longer holds it, EVENT_NOT_YET when it has not come.
EventRead read_event(uint64_t seq, std::string &text);
// Appends what a client that connects is sent first: the daemon and every board, each with
// the number of the last event before them (so that a reconnect from there misses nothing).
void snapshot_events(std::string &text, uint64_t &last);
// Called after each event is in the ring, on the thread that put it there; it must only wake.
void set_event_waker(void (*waker)());

// The server's own count of its clients, for the daemon's object and /metrics.
int http_client_count();
