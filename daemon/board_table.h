// The boards that kestrumd owns, each by its name: its state, shared by every protocol the
// daemon speaks, and one owner thread per board that alone talks to it through libkestrum,
// exchange after exchange in order. A protocol reads a board's state (board_state) and asks for
// output levels (board_set_levels), which its owner sends at once; a protocol that tells its
// clients of changes, or answers a set only once the board has it, registers a listener, which
// the owner calls after each change.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Why a board's outputs are at their safe levels: its controller is gone.
enum SafeCause : uint8_t {
    SAFE_NONE,       // "off": the levels are the clients'
    SAFE_STOP,       // the daemon stopped
    SAFE_BROKER,     // the broker unreachable past [mqtt] safe_after
    SAFE_WATCHDOG,   // no Modbus request within [modbus] watchdog
};
const char *safe_cause_word(uint8_t cause);   // off, stop, broker, watchdog

// What a board's [board NAME] section says of its lines, per port (0 J1, 1 J2), each bit a
// line. Levels are ON after inversion: an inverted line is ON at the board's low level.
struct BoardLines {
    uint8_t invert[2] = {0, 0};
    uint8_t power_on_mask[2] = {0, 0};   // the lines sent power_on's levels when it is taken
    uint8_t power_on[2] = {0, 0};
    uint8_t safe_mask[2] = {0, 0};       // the lines that are not "keep"
    uint8_t safe[2] = {0, 0};
    uint32_t pulse_ms[2][8] = {};        // a pulse line's pulse; 0 for a line that is none
    // Interlocks: groups of output lines of which at most one is ON; between one going off and
    // another coming on the owner waits dead_time_ms.
    static constexpr int MAX_GROUPS = 6;
    uint8_t groups[MAX_GROUPS][2] = {};
    int group_count = 0;
    uint32_t dead_time_ms = 0;
    uint8_t debounce[2][8] = {};         // an input line's count takes a level this many polls
                                         // agree on (0 and 1: each poll's)
    uint8_t counters[2] = {0, 0};        // the lines with a debounce given: counters, a
                                         // Home Assistant sensor each
    bool own_interval = false;           // polled every interval_ms, not at the daemon's interval
    uint32_t interval_ms = 0;
};

// An input line's count of its changes to ON (after inversion), J1's lines 0-7 and J2's 0-3.
struct BoardCounts {
    uint32_t count[2][8] = {};
};

// The bounds of a pulse's time.
constexpr uint32_t MIN_PULSE_MS = 1, MAX_PULSE_MS = 3600000;

// What a board is known to be now. Directions: a set bit is an input line (J2: bits 0 to 3).
// Levels are the board's own (raw); invert tells which lines' ON is the low level.
struct BoardState {
    bool present = false;        // open and answering; the rest below is its last exchange's
    bool ever_present = false;   // directions, pull-up and IDs are known (from its last connect)
    uint8_t j1_direction = 0xFF, j2_direction = 0x0F, pullup = 0;
    uint16_t vendor_id = 0, product_id = 0;
    uint8_t told[2] = {0xFF, 0x0F};   // the output levels it was last told, J1 and J2
    uint8_t sent[2] = {0xFF, 0x0F};   // those that its last exchange sent
    uint8_t input[2] = {0, 0};        // the input levels that its last exchange read
    uint64_t exchanges = 0;           // made with it since the daemon started
    uint64_t failures = 0;            // exchanges with it that failed (it went, or no answer)
    // The exchanges' times (from the report written to the reply read), counted in
    // EXCHANGE_BUCKET_US's buckets, the last one past them all; and their sum.
    static constexpr int EXCHANGE_BUCKETS = 12;
    uint32_t exchange_times[EXCHANGE_BUCKETS + 1] = {};
    uint64_t exchange_us = 0;
    uint64_t levels_done = 0;         // the ticket of the last set that an exchange has sent
    uint64_t config_done = 0;         // that of the last configuration written to it
    uint8_t invert[2] = {0, 0};       // as configured now
    uint8_t safe = SAFE_NONE;         // why its outputs are at their safe levels
    BoardCounts counts;               // its input lines' counts, kept across replugs
};

// The upper bounds of the exchange-time buckets, in microseconds.
constexpr uint32_t EXCHANGE_BUCKET_US[BoardState::EXCHANGE_BUCKETS] = {
    500, 1000, 2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000, 5000000};

// What changed: each bit a line of that port.
struct BoardChange {
    bool presence = false;       // it came (with everything else new) or went
    uint8_t inputs[2] = {0, 0};
    uint8_t outputs[2] = {0, 0};
    bool done = false;           // a set or a configuration asked for was sent (even unchanged)
    bool safe = false;           // its safe state came or went
    uint8_t counts[2] = {0, 0};  // the lines whose count changed (or was reset)
};

struct BoardSlot;

// A protocol's part in the owners' events: called on the owner's thread, with the board's
// publishing held, so that what one board's listener is given comes in order.
typedef void (*BoardListener)(BoardSlot &slot, const BoardState &state, const BoardChange &change);

// The port masks: J1's eight lines, J2's four.
constexpr uint8_t PORT_MASK[2] = {0xFF, 0x0F};

// Starts the table: owners poll every interval_ms; the scan finds the boards named, or every
// board when all is set. listener may be null.
void start_board_table(uint32_t interval_ms, bool all, BoardListener listener);
// One more listener (a second protocol), before any board is owned; at most four in all.
void add_board_listener(BoardListener listener);
// The boards to own now (at start, and when SIGHUP reads the configuration again): a board that
// is no longer named is closed, its listener told it went, and remove is called for it (with
// its last state) once nothing else uses it. In all mode every board found is owned.
void set_owned_boards(const std::string *names, size_t count, bool all,
                      void (*remove)(const std::string &name, const BoardState &state));
void set_poll_interval(uint32_t interval_ms);
// Looks for the boards that are not there (and in all mode for new ones), from one thread, when
// scan_wait_ms says; told (a device came or went) it looks whatever the boards' state.
void scan_boards(bool told = false);
// Where boards plugged in are told (udev's events), the scanning thread needs a look of its own
// only as a safety net; else every rescan, DEFAULT_RESCAN_MS when none is set (0).
constexpr uint32_t DEFAULT_RESCAN_MS = 1000;
constexpr uint32_t SAFETY_RESCAN_MS = 60000;
// How long the scanning thread may wait from its last scan: -1 while every board owned is there
// (nothing to look for, in named mode); soon (the rescan) while a board listed could not be
// taken or went while still attached, or where no event tells of a plug, or when a rescan is
// set; the safety net else.
int scan_wait_ms(uint32_t rescan_ms, bool arrivals_told);
// Called by an owner whose board could not be taken or went, so that the scanning thread works
// out its wait again; from any thread, so it must only wake that thread.
void set_scan_waker(void (*waker)());
// The first scan: as scan_boards, and then waits until the owner of each board it found has
// opened it and made its first exchange, or failed to, for wait_ms at most; false when some
// board was still being taken then.
bool take_boards_found(uint32_t wait_ms);
// The lines' settings of the boards by name (at start, and at SIGHUP): an owned board takes
// them at once; one not named has none. A change of invert is told as a change of those lines.
void set_board_lines(const std::string *names, const BoardLines *lines, size_t count);
// Closes every board, telling the listener each one went, and ends the owners; with safe,
// each board there is sent its safe levels first, in one exchange, and a pulse under way is
// ended first in any case.
void stop_board_table(bool safe = false);
// Puts every board that has safe levels into them (one exchange each), with cause (the latest
// cause is the one told). A board leaves its safe state at the next set of a client's; its
// lines not in that set keep their safe levels.
void enter_safe_state(SafeCause cause);

// The board's name and its state now.
const std::string &board_name(const BoardSlot &slot);
BoardState board_state(BoardSlot &slot);

enum SetResult {
    SET_DONE,          // the owner sends the levels at once (when the board is there)
    SET_INPUT_LINE,    // a line in mask is configured as an input: nothing changed
    SET_NO_BOARD,      // no board of that name is owned
    SET_ABSENT,        // a pulse, or a write of a client told whether the board has it, on a
                       // board that is not there: refused, never sent later
    SET_INTERLOCK,     // it would turn two lines of an interlock's group ON: nothing changed
    SET_OUTPUT_LINE,   // a counter's reset of a line configured as an output: it has none
};
// What one message of a client's sets, on both ports (0 J1, 1 J2) at once, in one exchange.
struct LevelSet {
    uint8_t mask[2] = {0, 0};     // the lines set
    uint8_t levels[2] = {0, 0};   // their levels
    uint8_t lines[2] = {0, 0};    // of mask, those set as lines: their levels are ON after
                                  // inversion, and a line configured as an input is refused;
                                  // the rest are a port's byte, the board's levels, taken whole
    bool pulses = false;          // a pulse line (pulse_ms) of lines set ON starts its pulse
    // For a client that is told whether the board has it (Modbus): refused while the board is
    // absent, and taken back when it goes before an exchange has sent it, so that a write
    // answered as failed never reaches it at its return. Another set of the same line since
    // stands.
    bool answered = false;
};
// Sets the levels of set, all of it or nothing. The board of that name is found under the
// table's lock. With SET_DONE, ticket (when not null) is the set's: the board has the levels
// once its state's levels_done reaches it. A board in its safe state leaves it.
SetResult board_set(const std::string &name, const LevelSet &set, uint64_t *ticket = nullptr);
// A set of a line that is pulsing ends its pulse with the set's level. A set that turns a line
// of an interlock's group ON turns the others OFF first, in one exchange, and the owner turns
// it ON once the dead time has passed from that exchange's end (a set of the line meanwhile
// decides it again); one that would turn two lines of a group ON is SET_INTERLOCK.
//
// Pulses line of port ON (after inversion) for ms (MIN_PULSE_MS to MAX_PULSE_MS) from the
// exchange that sends it, then back to its level before the pulse, by the owner's own timer;
// a pulse of a line that is pulsing already goes on ms from now. ticket as board_set's.
SetResult board_pulse(const std::string &name, int port, int line, uint32_t ms,
                      uint64_t *ticket = nullptr);
// Sets an input line's count to 0.
SetResult board_reset_count(const std::string &name, int port, int line);
// The counts to start from, by board name (the counter file's), before any board is owned.
void set_kept_counts(const std::vector<std::pair<std::string, BoardCounts>> &counts);
// Every board's counts, those of boards no longer in the table too, into counts; whether any
// changed since the last call.
bool take_counts(std::vector<std::pair<std::string, BoardCounts>> &counts);
// One port's: as lines when refuse_inputs is set (a line's set), else as its byte.
SetResult board_set_levels(const std::string &name, int port, uint8_t mask, uint8_t levels,
                           bool refuse_inputs, uint64_t *ticket = nullptr);
// The levels (the board's own) of the lines in mask of both ports at once, as an answered set.
SetResult board_write_levels(const std::string &name, const uint8_t mask[2],
                             const uint8_t levels[2], uint64_t *ticket);
// Asks the owner to write the board's configuration (directions, pull-up byte): the board takes
// it at its next replug, and the write closes it, so it is absent until the next scan takes it
// again. ticket as above, against config_done. SET_INPUT_LINE is never returned.
SetResult board_write_config(const std::string &name, uint8_t j1_direction, uint8_t j2_direction,
                             uint8_t pullup, uint64_t *ticket);
// The state of the board of that name; false when no board of that name is owned.
bool board_state_named(const std::string &name, BoardState &state);
// Whether every board found is owned (no names configured).
bool owns_every_board();

// Calls each(slot, state) for every board, with its publishing held, so that nothing its
// owner tells comes between (a protocol publishing everything again, say).
void for_each_board(void (*each)(BoardSlot &slot, const BoardState &state, void *context),
                    void *context);
// Whether a board of that name is owned now.
bool is_owned_board(const std::string &name);
