#include "board_table.h"

#include "daemon_log.h"
#include "kestrum.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

struct BoardSlot {
    std::string name;
    std::thread owner;
    std::mutex lock;                  // guards what follows, up to publishing
    std::condition_variable wake;     // a set, a listing, or the stop
    BoardState state;
    bool pending = false;             // a set came since the last exchange took the levels
    uint64_t levels_asked = 0;        // the ticket of the last set
    uint8_t unsent[2] = {0, 0};       // lines of board_write_levels not sent yet, each port's
    uint8_t before[2] = {0, 0};       // their levels to go back to if the board goes first
    bool config_pending = false;      // a configuration to write, while the board is there
    uint8_t config[3] = {0, 0, 0};    // J1 and J2 directions, pull-up byte
    uint64_t config_asked = 0;
    bool listed = false;              // the scan saw a board of this name while it was absent
    std::string listed_path;          // where, for the log
    bool taking = false;              // listed by a scan that waits for its first connect
    uint64_t seen_at = 0;             // the last scan that found it there or listed; the table's
    bool retry = false;               // listed, and not taken at its last try (in use, no answer)
                                      // or gone while still listed: looked for again soon
    bool poll_now = false;            // a scan no longer lists it: an exchange tells if it went
    bool stop = false;
    bool stop_safe = false;           // with the stop, its safe levels are sent first
    BoardLines lines;                 // its lines' settings
    uint8_t safe_told = SAFE_NONE;    // the safe state its listeners were told last
    uint8_t pulsing[2] = {0, 0};      // the lines in a pulse, per port
    uint8_t pulse_unsent[2] = {0, 0}; // of them, those whose ON no exchange has sent yet
    uint8_t pulse_back[2] = {0, 0};   // their levels before it, the board's
    uint32_t pulse_ms[2][8] = {};
    std::chrono::steady_clock::time_point pulse_end[2][8];   // from the exchange that sent it
    uint8_t stable[2] = {0, 0};       // the input lines ON as their counts take them
    uint8_t agreeing[2][8] = {};      // polls in a row that saw a line otherwise
    uint8_t counts_untold[2] = {0, 0};   // counts reset since the listeners were told
    bool counts_dirty = false;        // a count changed since take_counts
    uint8_t interlock_waiting[2] = {0, 0};   // lines asked ON that wait for their group's
                                             // dead time
    std::chrono::steady_clock::time_point group_off_at[BoardLines::MAX_GROUPS];   // the end of
                                             // the exchange that last turned a line of it off
    std::mutex publishing;            // held while the listener is told of this board
    int logged = 0;                   // the failure told last, so that one state gives one line
};

namespace {

using Clock = std::chrono::steady_clock;

// Lock order: the table, then a board's publishing, then its lock.
std::mutex table_lock;
std::vector<BoardSlot *> slots;
bool own_all = false;
uint64_t scans = 0;                   // made so far; the table's lock guards it
// Owning every board, the absent ones seen most recently are kept (their levels, and an owner
// that takes them again at once); the owners of older ones end, so that boards that come and go
// for years don't each keep a thread. One that comes again is taken anew.
constexpr size_t MAX_ABSENT_BOARDS = 32;
constexpr int MAX_LISTENERS = 4;
BoardListener listeners[MAX_LISTENERS] = {};
int listener_count = 0;
std::atomic<uint32_t> poll_interval_ms{100};
void (*scan_waker)() = nullptr;       // tells the scanning thread to work out its wait again
// The boards that a waiting scan listed and whose owners have not tried them yet. Taken alone,
// after any other lock.
std::mutex taking_lock;
std::condition_variable taking_wake;
int boards_taking = 0;
// The lines' settings of the boards configured, by name; the table's lock guards them.
std::vector<std::pair<std::string, BoardLines>> configured_lines;
// The counts of the boards not in the table (the counter file's, and those of boards that
// left it), by name; the table's lock guards them.
std::vector<std::pair<std::string, BoardCounts>> kept_counts;
bool kept_dirty = false;

// What went wrong at a board's open or exchange, once told.
enum Failure {
    FAILURE_NONE,
    FAILURE_IN_USE,
    FAILURE_NO_ACCESS,
    FAILURE_NOT_OPENED,
    FAILURE_NO_ANSWER,
};

// Tells the listeners of a change, with the board's state as it is after it.
void tell(BoardSlot &slot, const BoardChange &change)
{
    if (!listener_count)
        return;
    std::lock_guard<std::mutex> hold(slot.publishing);
    const BoardState state = board_state(slot);
    for (int i = 0; i < listener_count; ++i)
        listeners[i](slot, state, change);
}

// Logs a failure of the board unless the same one was logged last.
void log_failure(BoardSlot &slot, Failure failure, int code)
{
    if (slot.logged == failure)
        return;
    slot.logged = failure;
    const char *name = slot.name.c_str();
    switch (failure) {
    case FAILURE_IN_USE:
        log_line("board %s: in use by another program; taken once it is free", name);
        break;
    case FAILURE_NO_ACCESS:
        log_line("board %s: no permission to read and write its device (see the udev rule of "
                 "the kestrum packages)", name);
        break;
    case FAILURE_NOT_OPENED:
        log_line("board %s: could not be opened: %s", name, kestrum_error_text(code));
        break;
    case FAILURE_NO_ANSWER:
        log_line("board %s: did not answer; absent until it does", name);
        break;
    default:
        break;
    }
}

// One exchange's time, counted in its bucket. The lock is held.
void count_exchange_time(BoardState &state, Clock::duration took)
{
    const uint64_t us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    int bucket = 0;
    while (bucket < BoardState::EXCHANGE_BUCKETS && us > EXCHANGE_BUCKET_US[bucket])
        ++bucket;
    ++state.exchange_times[bucket];
    state.exchange_us += us;
}

// The board's poll interval now. The lock is held.
uint32_t interval_of(const BoardSlot &slot)
{
    return slot.lines.own_interval ? slot.lines.interval_ms : poll_interval_ms.load();
}

// The lines of port that the board has as outputs; all of them while its directions are unknown.
uint8_t output_lines(const BoardState &state, int port)
{
    if (!state.ever_present)
        return PORT_MASK[port];
    return uint8_t(~(port == 0 ? state.j1_direction : state.j2_direction) & PORT_MASK[port]);
}

// The lines of mask (of port) told to take levels, ON after inversion. The lock is held.
void tell_lines(BoardSlot &slot, int port, uint8_t mask, uint8_t levels)
{
    uint8_t &told = slot.state.told[port];
    const uint8_t raw = uint8_t(levels ^ slot.state.invert[port]);
    told = uint8_t((told & ~mask) | (raw & mask));
}

// The lines ON (after inversion) of port in levels.
uint8_t lines_on(const BoardState &state, const uint8_t (&levels)[2], int port)
{
    return uint8_t((levels[port] ^ state.invert[port]) & PORT_MASK[port]);
}

// Group g's output lines, per port.
void group_lines(const BoardSlot &slot, int g, uint8_t (&lines)[2])
{
    for (int port = 0; port < 2; ++port)
        lines[port] = slot.lines.groups[g][port] & output_lines(slot.state, port);
}

// Whether lines asked ON (after inversion) would be two of one group. The lock is held.
bool breaks_interlock(const BoardSlot &slot, const uint8_t (&asked_on)[2])
{
    for (int g = 0; g < slot.lines.group_count; ++g) {
        uint8_t lines[2];
        group_lines(slot, g, lines);
        if (__builtin_popcount(asked_on[0] & lines[0]) + __builtin_popcount(asked_on[1] & lines[1]) > 1)
            return true;
    }
    return false;
}

// The pulses of mask (of port) end where they are: what is told next is the lines' level.
void drop_pulses(BoardSlot &slot, int port, uint8_t mask)
{
    slot.pulsing[port] &= ~mask;
    slot.pulse_unsent[port] &= ~mask;
}

// Every pulse under way ends: its lines are told their levels before it; false when there was
// none. The lock is held.
bool end_every_pulse(BoardSlot &slot)
{
    bool any = false;
    for (int port = 0; port < 2; ++port) {
        uint8_t &told = slot.state.told[port];
        const uint8_t mask = slot.pulsing[port];
        told = uint8_t((told & ~mask) | (slot.pulse_back[port] & mask));
        any = any || mask;
        drop_pulses(slot, port, mask);
    }
    return any;
}

// Line (of port) pulses for ms from the exchange that sends it. The lock is held; before is
// what was told before the set that starts it.
void start_pulse(BoardSlot &slot, int port, int line, uint32_t ms, uint8_t before)
{
    const uint8_t bit = uint8_t(1u << line);
    if (!(slot.pulsing[port] & bit))   // a pulse again goes back to the level before the first
        slot.pulse_back[port] = uint8_t((slot.pulse_back[port] & ~bit) | (before & bit));
    slot.pulsing[port] |= bit;
    slot.pulse_unsent[port] |= bit;
    slot.pulse_ms[port][line] = ms;
    tell_lines(slot, port, bit, bit);
}

// The pulses whose end has come are ended: their lines told their levels before; whether any
// was. The lock is held.
bool end_due_pulses(BoardSlot &slot, Clock::time_point now)
{
    bool any = false;
    for (int port = 0; port < 2; ++port)
        for (int line = 0; line < 8; ++line) {
            const uint8_t bit = uint8_t(1u << line);
            if (!(slot.pulsing[port] & ~slot.pulse_unsent[port] & bit) ||
                slot.pulse_end[port][line] > now)
                continue;
            uint8_t &told = slot.state.told[port];
            told = uint8_t((told & ~bit) | (slot.pulse_back[port] & bit));
            drop_pulses(slot, port, bit);
            any = true;
        }
    return any;
}

// The earliest end of a pulse under way; max when none. The lock is held.
Clock::time_point next_pulse_end(const BoardSlot &slot)
{
    Clock::time_point next = Clock::time_point::max();
    for (int port = 0; port < 2; ++port)
        for (int line = 0; line < 8; ++line)
            if (slot.pulsing[port] & ~slot.pulse_unsent[port] & (1u << line))
                next = std::min(next, slot.pulse_end[port][line]);
    return next;
}

// After a set or a pulse that asked lines ON: the other lines of their groups are told OFF
// (their pulses end), and a line asked waits (told OFF meanwhile) until its group has had no
// line ON at the board for the dead time. The lock is held.
void keep_interlocks(BoardSlot &slot, const uint8_t (&asked_on)[2], Clock::time_point now)
{
    BoardState &state = slot.state;
    for (int g = 0; g < slot.lines.group_count; ++g) {
        uint8_t lines[2], asked[2];
        group_lines(slot, g, lines);
        asked[0] = asked_on[0] & lines[0];
        asked[1] = asked_on[1] & lines[1];
        if (!(asked[0] | asked[1]))
            continue;
        bool wait = now < slot.group_off_at[g] + std::chrono::milliseconds(slot.lines.dead_time_ms);
        bool on_already = false;
        for (int port = 0; port < 2; ++port) {
            const uint8_t others = lines[port] & ~asked[port];
            const uint8_t on = lines_on(state, state.told, port) & others;
            tell_lines(slot, port, on, 0);
            drop_pulses(slot, port, on);
            slot.interlock_waiting[port] &= ~others;
            wait = wait || (lines_on(state, state.sent, port) & others);
            on_already = on_already || (lines_on(state, state.sent, port) & asked[port]);
        }
        if (!wait || on_already)
            continue;
        for (int port = 0; port < 2; ++port) {
            tell_lines(slot, port, asked[port], 0);
            slot.interlock_waiting[port] |= asked[port];
        }
    }
}

// The lines waiting whose group's dead time is over are told ON; whether any was. The lock is
// held.
bool release_interlocked(BoardSlot &slot, Clock::time_point now)
{
    bool any = false;
    for (int g = 0; g < slot.lines.group_count; ++g) {
        uint8_t lines[2];
        group_lines(slot, g, lines);
        const uint8_t waiting[2] = {uint8_t(slot.interlock_waiting[0] & lines[0]),
                                    uint8_t(slot.interlock_waiting[1] & lines[1])};
        if (!(waiting[0] | waiting[1]) ||
            (lines_on(slot.state, slot.state.sent, 0) & lines[0]) ||
            (lines_on(slot.state, slot.state.sent, 1) & lines[1]) ||
            now < slot.group_off_at[g] + std::chrono::milliseconds(slot.lines.dead_time_ms))
            continue;
        for (int port = 0; port < 2; ++port) {
            tell_lines(slot, port, waiting[port], waiting[port]);
            slot.interlock_waiting[port] &= ~waiting[port];
        }
        any = true;
    }
    return any;
}

// When the next line waiting may come ON; max when none may before an exchange. The lock is
// held.
Clock::time_point next_release(const BoardSlot &slot)
{
    Clock::time_point next = Clock::time_point::max();
    if (!(slot.interlock_waiting[0] | slot.interlock_waiting[1]))
        return next;
    for (int g = 0; g < slot.lines.group_count; ++g) {
        uint8_t lines[2];
        group_lines(slot, g, lines);
        if ((slot.interlock_waiting[0] & lines[0]) | (slot.interlock_waiting[1] & lines[1]))
            next = std::min(next, slot.group_off_at[g] +
                                      std::chrono::milliseconds(slot.lines.dead_time_ms));
    }
    return next;
}

// Tells the board's output lines their safe levels, with cause; false when it has none. A pulse
// of a line with a safe level ends there. The lock is held.
bool tell_safe_levels(BoardSlot &slot, SafeCause cause)
{
    const BoardLines &lines = slot.lines;
    if (!(lines.safe_mask[0] | lines.safe_mask[1]))
        return false;
    for (int port = 0; port < 2; ++port) {
        const uint8_t mask = lines.safe_mask[port] & output_lines(slot.state, port);
        drop_pulses(slot, port, mask);
        tell_lines(slot, port, mask, lines.safe[port]);
        slot.interlock_waiting[port] = 0;   // nothing comes ON after a safe level
    }
    slot.state.safe = cause;
    slot.pending = true;
    ++slot.levels_asked;
    return true;
}

// Logs each line of mask whose setting what the board's directions leave unused.
void log_unused(const BoardSlot &slot, const uint8_t (&mask)[2], const char *what,
                const char *direction = "an input")
{
    for (int port = 0; port < 2; ++port)
        for (int line = 0; line < (port == 0 ? 8 : 4); ++line)
            if (mask[port] & (1u << line))
                log_line("board %s: j%d.%d is %s line: its %s is not used",
                         slot.name.c_str(), port + 1, line, direction, what);
}

// Opens the board by its name, reads its configuration and makes the first exchange with the
// levels it was last told, over them its power-on levels, and over those its safe levels while
// it is in its safe state; false, with the board closed and the failure logged, when any fails.
// path is where the scan listed it, for the log.
bool connect_board(BoardSlot &slot, const std::string &path, kestrum_board *&board)
{
    int code = kestrum_open_name(slot.name.c_str(), &board);
    if (code != KESTRUM_OK) {
        if (code == KESTRUM_ERROR_IN_USE)
            log_failure(slot, FAILURE_IN_USE, code);
        else if (code == KESTRUM_ERROR_NO_ACCESS)
            log_failure(slot, FAILURE_NO_ACCESS, code);
        else if (code != KESTRUM_ERROR_NO_SUCH_BOARD)   // gone since the scan listed it
            log_failure(slot, FAILURE_NOT_OPENED, code);
        return false;
    }
    uint32_t j1_direction = 0, j2_direction = 0, pullup = 0, j1 = 0, j2 = 0;
    uint8_t told[2];
    uint64_t taking = 0;
    Clock::time_point exchange_start, exchange_end;
    code = kestrum_read_config(board, &j1_direction, &j2_direction, &pullup);
    if (code == KESTRUM_OK) {
        const uint8_t inputs[2] = {uint8_t(j1_direction), uint8_t(j2_direction & PORT_MASK[1])};
        uint8_t unused_power_on[2], unused_safe[2], unused_pulse[2], unused_interlock[2],
            unused_debounce[2];
        unsigned groups_off = 0;
        {
            std::lock_guard<std::mutex> hold(slot.lock);
            const BoardLines &lines = slot.lines;
            for (int port = 0; port < 2; ++port) {
                unused_power_on[port] = lines.power_on_mask[port] & inputs[port];
                unused_safe[port] = lines.safe_mask[port] & inputs[port];
                unused_pulse[port] = 0;
                unused_debounce[port] = 0;
                unused_interlock[port] = 0;
                for (int g = 0; g < lines.group_count; ++g)
                    unused_interlock[port] |= lines.groups[g][port] & inputs[port];
                for (int line = 0; line < 8; ++line)
                    if (lines.pulse_ms[port][line] && (inputs[port] & (1u << line)))
                        unused_pulse[port] |= uint8_t(1u << line);
                for (int line = 0; line < 8; ++line)
                    if (lines.debounce[port][line] && (~inputs[port] & PORT_MASK[port] & (1u << line)))
                        unused_debounce[port] |= uint8_t(1u << line);
                const uint8_t outputs = uint8_t(~inputs[port] & PORT_MASK[port]);
                tell_lines(slot, port, lines.power_on_mask[port] & outputs,
                           lines.power_on[port]);
                if (slot.state.safe != SAFE_NONE)
                    tell_lines(slot, port, lines.safe_mask[port] & outputs, lines.safe[port]);
            }
            // With the directions known, no group of an interlock starts with two lines ON (the
            // default levels are all ON): the whole group off.
            slot.state.ever_present = true;
            slot.state.j1_direction = inputs[0];
            slot.state.j2_direction = inputs[1];
            for (int g = 0; g < lines.group_count; ++g) {
                uint8_t group[2];
                group_lines(slot, g, group);
                if (__builtin_popcount(lines_on(slot.state, slot.state.told, 0) & group[0]) +
                        __builtin_popcount(lines_on(slot.state, slot.state.told, 1) & group[1]) >
                    1) {
                    tell_lines(slot, 0, group[0], 0);
                    tell_lines(slot, 1, group[1], 0);
                    groups_off |= 1u << g;
                }
            }
            told[0] = slot.state.told[0];
            told[1] = slot.state.told[1];
            taking = slot.levels_asked;
            slot.pending = false;
        }
        for (int g = 0; g < BoardLines::MAX_GROUPS; ++g)
            if (groups_off & (1u << g))
                log_line("board %s: interlock %d had two lines ON; all of its lines off",
                         slot.name.c_str(), g + 1);
        log_unused(slot, unused_power_on, "power_on");
        log_unused(slot, unused_safe, "safe level");
        log_unused(slot, unused_pulse, "pulse_ms");
        log_unused(slot, unused_interlock, "interlock");
        log_unused(slot, unused_debounce, "debounce", "an output");
        exchange_start = Clock::now();
        code = kestrum_exchange(board, told[0], told[1], &j1, &j2);
        exchange_end = Clock::now();
    }
    if (code != KESTRUM_OK) {
        kestrum_close(&board);
        if (exchange_end != Clock::time_point()) {
            std::lock_guard<std::mutex> hold(slot.lock);
            ++slot.state.failures;
        }
        log_failure(slot, FAILURE_NO_ANSWER, code);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        BoardState &state = slot.state;
        state.present = state.ever_present = true;
        slot.retry = false;   // before online is told: nothing is left to look for
        state.j1_direction = uint8_t(j1_direction);
        state.j2_direction = uint8_t(j2_direction & PORT_MASK[1]);
        state.pullup = uint8_t(pullup);
        state.sent[0] = told[0];
        state.sent[1] = told[1];
        state.input[0] = uint8_t(j1);
        state.input[1] = uint8_t(j2);
        state.levels_done = taking;
        ++state.exchanges;
        count_exchange_time(state, exchange_end - exchange_start);
        slot.safe_told = state.safe;
        // Counted from the levels of the take: a change while the board was away is not seen.
        for (int port = 0; port < 2; ++port) {
            slot.stable[port] = lines_on(state, state.input, port) & ~output_lines(state, port);
            for (uint8_t &agreeing : slot.agreeing[port])
                agreeing = 0;
            slot.counts_untold[port] = 0;
        }
    }
    slot.logged = FAILURE_NONE;
    log_line("board %s: online at %s (J1 directions 0x%02x, J2 0x%02x, pull-ups %s)",
             slot.name.c_str(), path.c_str(), unsigned(j1_direction),
             unsigned(j2_direction & PORT_MASK[1]), pullup & 1 ? "off" : "on");
    BoardChange change;
    change.presence = true;
    change.done = true;
    for (int port = 0; port < 2; ++port)
        change.inputs[port] = change.outputs[port] = PORT_MASK[port];
    tell(slot, change);
    return true;
}

// Writes the configuration asked for, which closes the board's connection; false when the
// write failed. The caller closes the handle.
bool write_board_config(BoardSlot &slot, kestrum_board *board)
{
    uint8_t config[3];
    uint64_t taking = 0;
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        std::copy(slot.config, slot.config + 3, config);
        taking = slot.config_asked;
        slot.config_pending = false;
    }
    if (kestrum_write_config(board, config[0], config[1], config[2]) != KESTRUM_OK) {
        log_line("board %s: the configuration could not be written; gone", slot.name.c_str());
        slot.logged = FAILURE_NO_ANSWER;
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        slot.state.config_done = taking;
    }
    log_line("board %s: configuration written (J1 directions 0x%02x, J2 0x%02x, pull-ups %s), "
             "in effect after its replug; closed until the next scan", slot.name.c_str(),
             config[0], config[1], config[2] & 1 ? "off" : "on");
    return true;
}

// Polls the open board until an exchange fails, a configuration is written or the owner is
// stopped: one exchange every interval from the end of the last, or at once when a set has
// come; levels asked for before a configuration go first; a stop with safe levels sends them
// in a last exchange. Nothing is allocated here.
void poll_board(BoardSlot &slot, kestrum_board *board)
{
    Clock::time_point last = Clock::now();   // the end of the last exchange
    for (;;) {
        uint8_t levels[2], unsent[2], starting[2];
        uint64_t taking = 0;
        bool last_exchange = false;
        {
            // A new interval counts from the last exchange at once, not after the old wait; a
            // pulse's end wakes the owner at its time.
            std::unique_lock<std::mutex> hold(slot.lock);
            for (;;) {
                const uint32_t interval = interval_of(slot);
                const Clock::time_point due = last + std::chrono::milliseconds(interval);
                const auto timer = [&] { return std::min(next_pulse_end(slot), next_release(slot)); };
                slot.wake.wait_until(hold, std::min(due, timer()), [&] {
                    return slot.stop || slot.pending || slot.config_pending || slot.poll_now ||
                           interval_of(slot) != interval || timer() <= Clock::now();
                });
                const Clock::time_point now = Clock::now();
                if (end_due_pulses(slot, now))
                    slot.pending = true;
                if (release_interlocked(slot, now))
                    slot.pending = true;
                if (slot.stop || slot.pending || slot.config_pending || slot.poll_now)
                    break;
                if (interval_of(slot) == interval && now >= due)
                    break;
            }
            slot.poll_now = false;
            if (slot.stop) {
                // No pulse is left on, and nothing waiting comes on; then the safe levels.
                slot.interlock_waiting[0] = slot.interlock_waiting[1] = 0;
                const bool ended = end_every_pulse(slot);
                const bool safe = slot.stop_safe && tell_safe_levels(slot, SAFE_STOP);
                if (!ended && !safe)
                    return;
                last_exchange = true;
            }
            if (slot.config_pending && !slot.pending) {
                hold.unlock();
                write_board_config(slot, board);
                return;
            }
            levels[0] = slot.state.told[0];
            levels[1] = slot.state.told[1];
            unsent[0] = slot.unsent[0];
            unsent[1] = slot.unsent[1];
            starting[0] = slot.pulse_unsent[0];
            starting[1] = slot.pulse_unsent[1];
            taking = slot.levels_asked;
            slot.pending = false;
        }
        uint32_t j1 = 0, j2 = 0;
        const Clock::time_point exchange_start = Clock::now();
        const int code = kestrum_exchange(board, levels[0], levels[1], &j1, &j2);
        const Clock::duration took = Clock::now() - exchange_start;
        if (code != KESTRUM_OK) {
            {
                std::lock_guard<std::mutex> hold(slot.lock);
                ++slot.state.failures;
            }
            log_line("board %s: gone (unplugged, or it stopped answering)", slot.name.c_str());
            slot.logged = FAILURE_NO_ANSWER;
            return;
        }
        BoardChange change;
        const uint8_t read[2] = {uint8_t(j1), uint8_t(j2)};
        {
            std::lock_guard<std::mutex> hold(slot.lock);
            BoardState &state = slot.state;
            change.done = state.levels_done != taking;
            state.levels_done = taking;
            // A group's dead time counts from the exchange that turned a line of it off.
            const Clock::time_point sent = Clock::now();
            for (int g = 0; g < slot.lines.group_count; ++g) {
                uint8_t lines[2];
                group_lines(slot, g, lines);
                for (int port = 0; port < 2; ++port)
                    if (lines_on(state, state.sent, port) & ~lines_on(state, levels, port) &
                        lines[port])
                        slot.group_off_at[g] = sent;
            }
            // Each input line counts its changes to ON, as debounce polls in a row agree.
            for (int port = 0; port < 2; ++port) {
                const uint8_t inputs = uint8_t(~output_lines(state, port) & PORT_MASK[port]);
                const uint8_t seen = lines_on(state, read, port) & inputs;
                for (int line = 0; line < (port == 0 ? 8 : 4); ++line) {
                    const uint8_t bit = uint8_t(1u << line);
                    uint8_t &agreeing = slot.agreeing[port][line];
                    if (!(inputs & bit) || !((seen ^ slot.stable[port]) & bit)) {
                        agreeing = 0;
                        continue;
                    }
                    if (++agreeing < std::max<uint8_t>(1, slot.lines.debounce[port][line]))
                        continue;
                    agreeing = 0;
                    slot.stable[port] ^= bit;
                    if (slot.stable[port] & bit) {
                        ++state.counts.count[port][line];
                        change.counts[port] |= bit;
                        slot.counts_dirty = true;
                    }
                }
                change.counts[port] |= slot.counts_untold[port];
                slot.counts_untold[port] = 0;
            }
            for (int port = 0; port < 2; ++port) {
                change.inputs[port] = (state.input[port] ^ read[port]) & PORT_MASK[port];
                change.outputs[port] = (state.sent[port] ^ levels[port]) & PORT_MASK[port];
                state.input[port] = read[port];
                state.sent[port] = levels[port];
                // The board has what this exchange took; a later write of a line is undone to it.
                slot.before[port] = uint8_t((slot.before[port] & ~unsent[port]) |
                                            (levels[port] & unsent[port]));
                slot.unsent[port] &= uint8_t(state.told[port] ^ slot.before[port]);
            }
            ++state.exchanges;
            count_exchange_time(state, took);
            change.safe = state.safe != slot.safe_told;
            slot.safe_told = state.safe;
            // The pulses this exchange started (sent their ON) run from its end.
            for (int port = 0; port < 2; ++port) {
                const uint8_t started =
                    starting[port] & slot.pulse_unsent[port] & lines_on(state, levels, port);
                for (int line = 0; line < 8; ++line)
                    if (started & (1u << line))
                        slot.pulse_end[port][line] =
                            sent + std::chrono::milliseconds(slot.pulse_ms[port][line]);
                slot.pulse_unsent[port] &= ~started;
            }
        }
        if (change.inputs[0] | change.inputs[1] | change.outputs[0] | change.outputs[1] ||
            change.done || change.safe || change.counts[0] | change.counts[1])
            tell(slot, change);
        if (last_exchange)
            return;
        last = Clock::now();
    }
}

// The board has had its try (or never will): a scan that waits for it stops waiting.
void done_taking(BoardSlot &slot)
{
    {
        std::lock_guard<std::mutex> hold(slot.lock);
        if (!slot.taking)
            return;
        slot.taking = false;
    }
    std::lock_guard<std::mutex> hold(taking_lock);
    --boards_taking;
    taking_wake.notify_all();
}

void wake_scanner()
{
    if (scan_waker)
        scan_waker();
}

// The owner: waits while the board is absent until the scan lists it, then connects and polls
// it; closes it when it goes or the owner is stopped.
void run_owner(BoardSlot *slot)
{
    for (;;) {
        std::string path;
        {
            std::unique_lock<std::mutex> hold(slot->lock);
            slot->wake.wait(hold, [&] { return slot->stop || slot->listed; });
            if (slot->stop)
                break;
            slot->listed = false;
            path = slot->listed_path;
        }
        kestrum_board *board = nullptr;
        const bool connected = connect_board(*slot, path, board);
        {
            std::lock_guard<std::mutex> hold(slot->lock);
            slot->retry = !connected;
        }
        done_taking(*slot);
        if (!connected) {
            wake_scanner();
            continue;
        }
        poll_board(*slot, board);
        kestrum_close(&board);
        {
            std::lock_guard<std::mutex> hold(slot->lock);
            end_every_pulse(*slot);         // a board back is not left on
            slot->interlock_waiting[0] = slot->interlock_waiting[1] = 0;
            slot->state.present = false;
            slot->config_pending = false;   // not to be written at a later connect
            slot->retry = !slot->stop;      // unplugged, the next scan no longer lists it
            // Writes not sent were answered as failed: not to be sent at the board's return.
            for (int port = 0; port < 2; ++port) {
                uint8_t &told = slot->state.told[port];
                const uint8_t undone = slot->unsent[port];
                told = uint8_t((told & ~undone) | (slot->before[port] & undone));
                slot->unsent[port] = 0;
            }
        }
        BoardChange change;
        change.presence = true;
        tell(*slot, change);
        wake_scanner();
    }
    done_taking(*slot);
}

// The board of that name in the table; null when none. The table's lock is held.
BoardSlot *find_slot(const std::string &name)
{
    for (BoardSlot *slot : slots)
        if (slot->name == name)
            return slot;
    return nullptr;
}

// A new board of the table, its owner started. The table's lock is held.
BoardSlot *add_slot(const std::string &name)
{
    BoardSlot *slot = new BoardSlot();
    slot->name = name;
    for (const auto &configured : configured_lines)
        if (configured.first == name)
            slot->lines = configured.second;
    slot->state.invert[0] = slot->lines.invert[0];
    slot->state.invert[1] = slot->lines.invert[1];
    for (const auto &kept : kept_counts)
        if (kept.first == name)
            slot->state.counts = kept.second;
    slots.push_back(slot);
    slot->owner = std::thread(run_owner, slot);
    // "board NAME" in top -H and in a core's threads, as much of it as fits.
    char thread_name[16];
    snprintf(thread_name, sizeof thread_name, "board %s", name.c_str());
    pthread_setname_np(slot->owner.native_handle(), thread_name);
    return slot;
}

// Keeps the counts of a board that leaves the table. The table's lock is held.
void keep_counts_of(BoardSlot &slot)
{
    std::lock_guard<std::mutex> hold(slot.lock);
    auto found = std::find_if(kept_counts.begin(), kept_counts.end(),
                              [&](const auto &kept) { return kept.first == slot.name; });
    if (found == kept_counts.end())
        found = kept_counts.insert(kept_counts.end(), {slot.name, BoardCounts()});
    found->second = slot.state.counts;
    kept_dirty = kept_dirty || slot.counts_dirty;
}

// Stops a board's owner, which closes it and tells the listener it went (with safe, after
// its safe levels); the board is no longer in the table.
void end_slot(BoardSlot *slot, bool safe = false)
{
    {
        std::lock_guard<std::mutex> hold(slot->lock);
        slot->stop = true;
        slot->stop_safe = safe;
    }
    slot->wake.notify_all();
    slot->owner.join();
}

}  // namespace

void start_board_table(uint32_t interval_ms, bool all, BoardListener board_listener)
{
    poll_interval_ms = interval_ms;
    std::lock_guard<std::mutex> hold(table_lock);
    own_all = all;
    listener_count = 0;
    if (board_listener)
        listeners[listener_count++] = board_listener;
}

void add_board_listener(BoardListener listener)
{
    std::lock_guard<std::mutex> hold(table_lock);
    if (listener_count < MAX_LISTENERS)
        listeners[listener_count++] = listener;
}

void set_owned_boards(const std::string *names, size_t count, bool all,
                      void (*remove)(const std::string &name, const BoardState &state))
{
    std::vector<BoardSlot *> leaving;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        own_all = all;
        for (size_t i = 0; i < count; ++i)
            if (!find_slot(names[i]))
                add_slot(names[i]);
        if (!all)
            for (size_t i = 0; i < slots.size();) {
                if (std::find(names, names + count, slots[i]->name) != names + count) {
                    ++i;
                    continue;
                }
                leaving.push_back(slots[i]);
                slots.erase(slots.begin() + long(i));
            }
    }
    for (BoardSlot *slot : leaving) {
        end_slot(slot);
        {
            std::lock_guard<std::mutex> hold(table_lock);
            keep_counts_of(*slot);
        }
        log_line("board %s: no longer owned", slot->name.c_str());
        if (remove)
            remove(slot->name, board_state(*slot));
        delete slot;
    }
}

void set_poll_interval(uint32_t interval_ms)
{
    std::lock_guard<std::mutex> hold(table_lock);
    poll_interval_ms = interval_ms;
    for (BoardSlot *slot : slots) {
        // Under the board's lock, so that an owner between its look and its wait can't miss it.
        std::lock_guard<std::mutex> hold_slot(slot->lock);
        slot->wake.notify_all();
    }
}

namespace {

// Owning every board: past MAX_ABSENT_BOARDS boards that the last scan did not find, those
// found longest ago leave the table.
void end_absent_owners()
{
    std::vector<BoardSlot *> leaving;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        if (!own_all)
            return;
        std::vector<BoardSlot *> absent;
        for (BoardSlot *slot : slots) {
            std::lock_guard<std::mutex> hold_slot(slot->lock);
            if (!slot->state.present && !slot->listed && !slot->taking && slot->seen_at < scans)
                absent.push_back(slot);
        }
        if (absent.size() <= MAX_ABSENT_BOARDS)
            return;
        std::sort(absent.begin(), absent.end(), [](const BoardSlot *a, const BoardSlot *b) {
            return a->seen_at < b->seen_at;
        });
        leaving.assign(absent.begin(), absent.end() - long(MAX_ABSENT_BOARDS));
        for (BoardSlot *slot : leaving)
            slots.erase(std::find(slots.begin(), slots.end(), slot));
    }
    for (BoardSlot *slot : leaving) {
        end_slot(slot);
        {
            std::lock_guard<std::mutex> hold(table_lock);
            keep_counts_of(*slot);
        }
        log_line("board %s: absent longer than %zu others; its owner ends, and it is taken anew "
                 "if it comes again", slot->name.c_str(), MAX_ABSENT_BOARDS);
        delete slot;
    }
}

// Lists the boards and hands each one wanted to its owner; with waiting, each board handed over
// is counted until its owner has tried it. Told that a device came or went, it lists them even
// when every board owned is there, and a board there that the list lacks is polled at once.
void scan(bool waiting, bool told)
{
    bool wanted = told;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        wanted = wanted || own_all;
        ++scans;
        for (BoardSlot *slot : slots) {
            std::lock_guard<std::mutex> hold_slot(slot->lock);
            wanted = wanted || !slot->state.present;
            if (slot->state.present)
                slot->seen_at = scans;
        }
    }
    if (!wanted)
        return;
    kestrum_board_list *list = nullptr;
    uint32_t count = 0;
    if (kestrum_list_boards(&list, &count) != KESTRUM_OK)
        return;
    std::vector<BoardSlot *> seen;
    for (uint32_t index = 0; index < count; ++index) {
        char name[KESTRUM_NAME_SIZE], path[KESTRUM_PATH_SIZE];
        uint32_t vendor = 0, product = 0;
        if (kestrum_listed_name(list, index, name, sizeof name) != KESTRUM_OK || !name[0] ||
            kestrum_describe_listed(list, index, &vendor, &product, path, sizeof path,
                                    nullptr) != KESTRUM_OK)
            continue;
        std::lock_guard<std::mutex> hold(table_lock);
        BoardSlot *slot = find_slot(name);
        if (!slot && own_all)
            slot = add_slot(name);
        if (!slot)
            continue;
        if (std::find(seen.begin(), seen.end(), slot) != seen.end()) {
            log_verbose("board %s: another board of this name at %s is left alone", name, path);
            continue;
        }
        seen.push_back(slot);
        slot->seen_at = scans;
        {
            std::lock_guard<std::mutex> hold_slot(slot->lock);
            if (slot->state.present)
                continue;
            slot->listed = true;
            slot->listed_path = path;
            slot->state.vendor_id = uint16_t(vendor);
            slot->state.product_id = uint16_t(product);
            if (waiting && !slot->taking) {
                slot->taking = true;
                std::lock_guard<std::mutex> hold_taking(taking_lock);
                ++boards_taking;
            }
        }
        slot->wake.notify_all();
    }
    kestrum_free_list(&list);
    {
        std::lock_guard<std::mutex> hold(table_lock);
        for (BoardSlot *slot : slots) {
            if (std::find(seen.begin(), seen.end(), slot) != seen.end())
                continue;
            std::lock_guard<std::mutex> hold_slot(slot->lock);
            slot->retry = false;   // unplugged: its plug is told, or found by a later scan
            if (slot->state.present && told) {
                slot->poll_now = true;
                slot->wake.notify_all();
            }
        }
    }
    end_absent_owners();
}

}  // namespace

void scan_boards(bool told)
{
    scan(false, told);
}

void set_scan_waker(void (*waker)())
{
    scan_waker = waker;
}

int scan_wait_ms(uint32_t rescan_ms, bool arrivals_told)
{
    bool absent = false, retry = false, all = false;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        all = own_all;
        for (BoardSlot *slot : slots) {
            std::lock_guard<std::mutex> hold_slot(slot->lock);
            absent = absent || !slot->state.present;
            retry = retry || slot->retry;
        }
    }
    const int soon = int(rescan_ms ? rescan_ms : DEFAULT_RESCAN_MS);
    if (retry)
        return soon;
    if (!all && !absent)
        return -1;
    if (rescan_ms || !arrivals_told)
        return soon;
    return int(SAFETY_RESCAN_MS);
}

bool take_boards_found(uint32_t wait_ms)
{
    scan(true, false);
    std::unique_lock<std::mutex> hold(taking_lock);
    return taking_wake.wait_for(hold, std::chrono::milliseconds(wait_ms),
                                [] { return boards_taking == 0; });
}

void stop_board_table(bool safe)
{
    std::vector<BoardSlot *> leaving;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        leaving.swap(slots);
    }
    for (BoardSlot *slot : leaving)
        end_slot(slot, safe);
    std::lock_guard<std::mutex> hold(table_lock);
    for (BoardSlot *slot : leaving) {
        keep_counts_of(*slot);
        delete slot;
    }
}

const std::string &board_name(const BoardSlot &slot)
{
    return slot.name;
}

BoardState board_state(BoardSlot &slot)
{
    std::lock_guard<std::mutex> hold(slot.lock);
    return slot.state;
}

const char *safe_cause_word(uint8_t cause)
{
    static const char *const WORDS[] = {"off", "stop", "broker", "watchdog"};
    return cause < 4 ? WORDS[cause] : "off";
}

SetResult board_set(const std::string &name, const LevelSet &set, uint64_t *ticket)
{
    std::lock_guard<std::mutex> hold(table_lock);
    BoardSlot *slot = find_slot(name);
    if (!slot)
        return SET_NO_BOARD;
    {
        std::lock_guard<std::mutex> hold_slot(slot->lock);
        BoardState &state = slot->state;
        // A write whose client is told whether the board has it is refused while it is absent.
        if (set.answered && !state.present)
            return SET_ABSENT;
        for (int port = 0; port < 2; ++port)
            if (state.ever_present && (set.lines[port] & set.mask[port]) &
                                          ~output_lines(state, port) & PORT_MASK[port])
                return SET_INPUT_LINE;
        uint8_t asked_on[2];
        for (int port = 0; port < 2; ++port)
            asked_on[port] = set.mask[port] & output_lines(state, port) &
                             uint8_t(set.levels[port] ^ (state.invert[port] & ~set.lines[port]));
        if (breaks_interlock(*slot, asked_on))
            return SET_INTERLOCK;
        for (int port = 0; port < 2; ++port) {
            const uint8_t mask = set.mask[port] & PORT_MASK[port];
            const uint8_t before = state.told[port];
            slot->interlock_waiting[port] &= ~mask;   // the set decides them
            const uint8_t raw = uint8_t(set.levels[port] ^ (state.invert[port] & set.lines[port]));
            state.told[port] = uint8_t((before & ~mask) | (raw & mask));
            if (set.answered) {
                // Taken back should the board go before an exchange sends it.
                const uint8_t first = mask & ~slot->unsent[port];   // the level before every write
                slot->before[port] = uint8_t((slot->before[port] & ~first) | (before & first));
                slot->unsent[port] |= mask;
            } else {
                slot->unsent[port] &= uint8_t(~mask);   // kept for the board's return
            }
            const uint8_t pulsed = slot->pulsing[port] & mask;
            drop_pulses(*slot, port, mask);
            if (!set.pulses || !state.present)
                continue;
            for (int line = 0; line < 8; ++line) {
                const uint8_t bit = uint8_t(1u << line);
                const uint32_t ms = slot->lines.pulse_ms[port][line];
                if (!ms || !(set.lines[port] & set.levels[port] & bit))
                    continue;
                if (pulsed & bit)
                    slot->pulsing[port] |= bit;   // its level before stays the first pulse's
                start_pulse(*slot, port, line, ms, before);
            }
        }
        keep_interlocks(*slot, asked_on, Clock::now());
        state.safe = SAFE_NONE;
        slot->pending = true;
        const uint64_t asked = ++slot->levels_asked;
        if (ticket)
            *ticket = asked;
    }
    slot->wake.notify_all();
    return SET_DONE;
}

SetResult board_write_levels(const std::string &name, const uint8_t mask[2],
                             const uint8_t levels[2], uint64_t *ticket)
{
    LevelSet set;
    for (int port = 0; port < 2; ++port) {
        set.mask[port] = mask[port];
        set.levels[port] = levels[port];
    }
    set.answered = true;
    return board_set(name, set, ticket);
}

SetResult board_pulse(const std::string &name, int port, int line, uint32_t ms, uint64_t *ticket)
{
    std::lock_guard<std::mutex> hold(table_lock);
    BoardSlot *slot = find_slot(name);
    if (!slot)
        return SET_NO_BOARD;
    {
        std::lock_guard<std::mutex> hold_slot(slot->lock);
        BoardState &state = slot->state;
        if (!state.present)
            return SET_ABSENT;
        if (!(output_lines(state, port) & (1u << line)))
            return SET_INPUT_LINE;
        start_pulse(*slot, port, line, std::clamp(ms, MIN_PULSE_MS, MAX_PULSE_MS),
                    state.told[port]);
        uint8_t asked_on[2] = {0, 0};
        asked_on[port] = uint8_t(1u << line);
        keep_interlocks(*slot, asked_on, Clock::now());
        state.safe = SAFE_NONE;
        slot->pending = true;
        const uint64_t asked = ++slot->levels_asked;
        if (ticket)
            *ticket = asked;
    }
    slot->wake.notify_all();
    return SET_DONE;
}

SetResult board_reset_count(const std::string &name, int port, int line)
{
    std::lock_guard<std::mutex> hold(table_lock);
    BoardSlot *slot = find_slot(name);
    if (!slot)
        return SET_NO_BOARD;
    {
        std::lock_guard<std::mutex> hold_slot(slot->lock);
        const uint8_t bit = uint8_t(1u << line);
        if (slot->state.ever_present && (output_lines(slot->state, port) & bit))
            return SET_OUTPUT_LINE;
        slot->state.counts.count[port][line] = 0;
        slot->counts_untold[port] |= bit;
        slot->counts_dirty = true;
        slot->poll_now = true;   // its next exchange tells it
    }
    slot->wake.notify_all();
    return SET_DONE;
}

void set_kept_counts(const std::vector<std::pair<std::string, BoardCounts>> &counts)
{
    std::lock_guard<std::mutex> hold(table_lock);
    kept_counts = counts;
    kept_dirty = false;
}

bool take_counts(std::vector<std::pair<std::string, BoardCounts>> &counts)
{
    std::lock_guard<std::mutex> hold(table_lock);
    counts = kept_counts;
    bool changed = kept_dirty;
    kept_dirty = false;
    for (BoardSlot *slot : slots) {
        std::lock_guard<std::mutex> hold_slot(slot->lock);
        auto found = std::find_if(counts.begin(), counts.end(),
                                  [&](const auto &kept) { return kept.first == slot->name; });
        if (found == counts.end())
            found = counts.insert(counts.end(), {slot->name, BoardCounts()});
        found->second = slot->state.counts;
        changed = changed || slot->counts_dirty;
        slot->counts_dirty = false;
    }
    return changed;
}

SetResult board_set_levels(const std::string &name, int port, uint8_t mask, uint8_t levels,
                           bool refuse_inputs, uint64_t *ticket)
{
    LevelSet set;
    set.mask[port] = mask;
    set.levels[port] = levels;
    set.lines[port] = refuse_inputs ? mask : 0;
    return board_set(name, set, ticket);
}

void set_board_lines(const std::string *names, const BoardLines *lines, size_t count)
{
    std::lock_guard<std::mutex> hold(table_lock);
    configured_lines.clear();
    for (size_t i = 0; i < count; ++i)
        configured_lines.emplace_back(names[i], lines[i]);
    for (BoardSlot *slot : slots) {
        BoardLines fresh;
        for (const auto &configured : configured_lines)
            if (configured.first == slot->name)
                fresh = configured.second;
        BoardChange change;
        bool present = false;
        {
            std::lock_guard<std::mutex> hold_slot(slot->lock);
            BoardState &state = slot->state;
            for (int port = 0; port < 2; ++port) {
                const uint8_t changed = state.invert[port] ^ fresh.invert[port];
                change.outputs[port] = changed & output_lines(state, port);
                change.inputs[port] = changed & ~output_lines(state, port) & PORT_MASK[port];
                state.invert[port] = fresh.invert[port];
            }
            slot->lines = fresh;
            slot->interlock_waiting[0] = slot->interlock_waiting[1] = 0;
            present = state.present;
        }
        slot->wake.notify_all();   // its own interval, taken at once
        // The lines' ON changed with their inversion: told as their change.
        if (present && (change.inputs[0] | change.inputs[1] | change.outputs[0] |
                        change.outputs[1]))
            tell(*slot, change);
    }
}

void enter_safe_state(SafeCause cause)
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (BoardSlot *slot : slots) {
        bool entered = false;
        {
            std::lock_guard<std::mutex> hold_slot(slot->lock);
            entered = tell_safe_levels(*slot, cause);
        }
        if (entered) {
            log_line("board %s: its safe levels (%s)", slot->name.c_str(), safe_cause_word(cause));
            slot->wake.notify_all();
        }
    }
}

SetResult board_write_config(const std::string &name, uint8_t j1_direction, uint8_t j2_direction,
                             uint8_t pullup, uint64_t *ticket)
{
    std::lock_guard<std::mutex> hold(table_lock);
    BoardSlot *slot = find_slot(name);
    if (!slot)
        return SET_NO_BOARD;
    {
        std::lock_guard<std::mutex> hold_slot(slot->lock);
        slot->config[0] = j1_direction;
        slot->config[1] = uint8_t(j2_direction & PORT_MASK[1]);
        slot->config[2] = pullup;
        slot->config_pending = slot->state.present;
        *ticket = ++slot->config_asked;
    }
    slot->wake.notify_all();
    return SET_DONE;
}

bool board_state_named(const std::string &name, BoardState &state)
{
    std::lock_guard<std::mutex> hold(table_lock);
    BoardSlot *slot = find_slot(name);
    if (!slot)
        return false;
    state = board_state(*slot);
    return true;
}

bool owns_every_board()
{
    std::lock_guard<std::mutex> hold(table_lock);
    return own_all;
}

void for_each_board(void (*each)(BoardSlot &slot, const BoardState &state, void *context),
                    void *context)
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (BoardSlot *slot : slots) {
        std::lock_guard<std::mutex> hold_publishing(slot->publishing);
        each(*slot, board_state(*slot), context);
    }
}

bool is_owned_board(const std::string &name)
{
    std::lock_guard<std::mutex> hold(table_lock);
    return find_slot(name) != nullptr;
}
