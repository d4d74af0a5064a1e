// Test-side client of the simulated board: starts a board server of this process's own,
// points the stand-in hid.dll and setupapi.dll at it, sends it commands and reads its record.
//
// The server speaks one-line text commands over a control pipe (see simboard/README.md):
//   add KEY=VALUE ...          a new board at the end of the enumeration; answers its index
//   set N KEY=VALUE ...        change settings of board N while it runs
//   unplug N / plug N / replug N [moved]
//   list, attr PIPE, record [N], clear, handles [N], state N, quit
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SimEvent {
    int64_t time_us;             // since the server started
    int board;
    enum Kind { Open, Close, Output, Unplug, Plug } kind;
    std::vector<uint8_t> bytes;  // Output: the report exactly as received, report ID first
};

struct SimBoardState {
    int pullup, j1_direction, j2_direction;                   // in effect now
    int pending_pullup, pending_j1_direction, pending_j2_direction;  // -1: nothing written
    int j1_output, j2_output;                                 // last levels the board was sent
    bool plugged;
    int unsent;               // replies made that have not gone out yet (delay_ms, a full pipe)
};

// Starts a server for this process (one session per call; a running one is stopped first)
// and sets KESTRUM_SIM so that the stand-ins in this process use it. config holds zero or more
// lines "board KEY=VALUE ...". False when the server did not come up.
bool sim_start(const char *config = "");
// The same, with every board a device at the driver level as well, which Wine's own HID stack
// presents to every program of the prefix (for programs in platform/, away from the stand-ins).
// The server removes the devices when it ends.
bool sim_start_driver(const char *config = "");
void sim_stop();

// Sends one command; returns the answer's text without the final "ok" line. A command the
// server refuses fails the current test (GoogleTest ADD_FAILURE) and returns "".
std::string sim_command(const std::string &command);

int sim_add_board(const std::string &settings);              // "vid=0x1352 pid=0x0120 ..."
void sim_set(int board, const std::string &settings);
std::wstring sim_device_path(int board);      // the stand-ins' path: the board's pipe
std::wstring sim_device_instance(int board);  // the device's instance ID; "" when none
std::vector<SimEvent> sim_record(int board = -1);             // -1: every board
std::vector<SimEvent> sim_outputs(int board = -1);            // only the Output events
void sim_clear_record();
int sim_open_handles(int board = -1);
// Waits up to timeout_ms for the open handle count to reach expected; returns the last count.
int sim_wait_open_handles(int expected, int board = -1, int timeout_ms = 3000);
// Waits up to timeout_ms until at least count of board's pipe instances wait for an open (a
// closed one listens again a moment after the close); returns the last count.
int sim_wait_listening(int count, int board, int timeout_ms = 3000);
// Waits up to timeout_ms until board has received at least count output reports.
bool sim_wait_outputs(size_t count, int board = -1, int timeout_ms = 5000);
SimBoardState sim_state(int board);
// Waits up to timeout_ms until every reply board has made has gone out to its reader (a late
// one of delay_ms included); false when one is still held back.
bool sim_wait_replies_sent(int board, int timeout_ms = 5000);
// The test program's folder, where simboard.exe, the stand-ins and two-boards.conf are built.
std::wstring sim_folder();
