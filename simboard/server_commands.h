// The board server's portable core: its boards and the command language of its control channel
// (see README.md). Each server (server_windows.cpp, server_linux.cpp) carries the lines to it
// and supplies its ways in and its platform as the plain functions declared at the end.
#pragma once

#include "board_model.h"

#include <string>
#include <vector>

struct BoardWays;   // a server's own state of one board's ways in

struct Board {
    int index = 0;
    BoardModel model;
    bool plugged = false;
    int generation = 0;      // raised by a move, so the board comes back under another path
    std::string path;        // where a way in finds the board (the stand-ins' pipe, the gadget)
    std::string device;      // the board's device while it is plugged as one; "" when none
    int open_handles = 0;    // client handles that a way in counts (the stand-ins')
    int listening = 0;       // the stand-ins' pipe instances waiting for an open now
    int unsent_replies = 0;  // reports made in answer to commands that have not gone out yet
    BoardWays *ways = nullptr;
};

// The session the server serves; its boards, only ever appended (a pointer stays valid).
extern std::string server_session;
extern std::vector<Board *> server_boards;

// Runs one command line and returns its whole answer, final line included. quit is set for
// "quit", which the transport carries out (after removing the devices) and then answers.
std::string run_command(const std::string &line, bool &quit);
// Adds the boards of a config file's text (lines "board KEY=VALUE ...", '#' comments) without
// making their devices (ways_make_devices(server_boards) does that in one go); false with the
// line number and the reason (ending in a newline) when a line is bad.
bool add_config_boards(const std::string &text, int &line_number, std::string &why);

// --- Supplied by each server -------------------------------------------------------------
// The lock that guards the boards, the record and the ways' state.
void server_lock();
void server_unlock();
// Microseconds since the server started.
int64_t server_now_us();
// Appends a record line (ending in a newline) to the record file, if there is one; locked.
void server_write_record(const std::string &line);
// The path of board index in its generation.
std::string server_board_path(int index, int generation);
// Whether a path named in a command is the board's.
bool server_same_path(const std::string &named, const std::string &path);

// --- Supplied by each server's ways in ----------------------------------------------------
// Refuses settings that can't act on the server's ways in; model is the settings as they
// would be.
bool ways_check_settings(const BoardModel &model, std::string &error);
// The board has just been added, or plugged in again (plugged is set and "plug" recorded):
// the ways in that need no device take it up now. Locked.
void ways_board_plugged(Board &board);
// Makes the devices of those boards that are plugged and have none yet, each presented by
// the time this returns; false with the reason when any could not be made. Unlocked.
bool ways_make_devices(const std::vector<Board *> &boards, std::string &error);
// The board has just been unplugged (plugged cleared, device cleared, "unplug" recorded when
// it was plugged): removes device (the one it had, "" when none) and ends every connection
// of the board, and returns once that has happened. Unlocked.
void ways_board_unplugged(Board &board, const std::string &device, bool was_plugged);
// The board's settings have changed from before: ways in that are shaped by them follow.
// Unlocked.
void ways_settings_changed(Board &board, const BoardModel &before);
