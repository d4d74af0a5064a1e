#include "modbus_units.h"

#include "state_file.h"

#include "daemon_log.h"


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct Units {
    std::mutex lock;
    std::string names[LAST_UNIT + 1];   // by unit; "" is free
    bool fixed[LAST_UNIT + 1] = {};
    bool present[LAST_UNIT + 1] = {};   // its board is there now
    uint64_t seen[LAST_UNIT + 1] = {};  // when its board came last, in the order of comings
    uint64_t comings = 0;
    std::string state_file;
    std::mutex saving;                  // held while the file is written, after lock
    uint64_t made = 0, saved = 0;       // the versions of the file's text made and written
    bool unsaved_told = false;          // a failure to write the file is logged once
};

Units units;

// The unit of name, 0 for none. The lock is held.
uint8_t find_unit(const std::string &name)
{
    // The name must not be empty: a free unit holds "" and would match.
    for (int unit = FIRST_UNIT; unit <= LAST_UNIT; ++unit)
        if (units.names[unit] == name)
            return uint8_t(unit);
    return 0;
}

// The file's text: the units not fixed, the board seen longest ago first. The lock is held.
std::string units_text()
{
    std::string text = "# kestrumd's Modbus units, the boards seen longest ago first: UNIT NAME.\n"
                       "# Written by kestrumd; a [board NAME] unit of the configuration wins.\n";
    std::vector<int> order;
    for (int unit = FIRST_UNIT; unit <= LAST_UNIT; ++unit)
        if (!units.names[unit].empty() && !units.fixed[unit])
            order.push_back(unit);
    std::stable_sort(order.begin(), order.end(),
                     [](int a, int b) { return units.seen[a] < units.seen[b]; });
    for (int unit : order)
        text += std::to_string(unit) + " " + units.names[unit] + "\n";
    return text;
}

// Writes text to the state file: a new file beside it, synced, then renamed over it, so that a
// crash or a full disk leaves the old file whole. Not under the units' lock: a slow disk holds
// no reader of the units. version orders the writes; an older text than the one written is
// left.
void write_units(const std::string &text, uint64_t version)
{
    std::lock_guard<std::mutex> hold(units.saving);
    if (units.state_file.empty() || version <= units.saved)
        return;
    units.saved = version;
    const int why = replace_file(units.state_file, text);
    if (why) {
        if (!units.unsaved_told)
            log_line("modbus: can't write the units to %s (%s); they hold until kestrumd stops",
                     units.state_file.c_str(), strerror(why));
        units.unsaved_told = true;
        return;
    }
    units.unsaved_told = false;
}

// Holds the units' lock for a change; when it ends with save set, the file is written
// again, after the lock is let go.
struct Change {
    std::unique_lock<std::mutex> hold{units.lock};
    bool save = false;
    ~Change()
    {
        if (!save)
            return;
        const std::string text = units_text();
        const uint64_t version = ++units.made;
        hold.unlock();
        write_units(text, version);
    }
};

// Takes the units the state file remembers, where neither the unit nor the board is fixed.
void read_state_file()
{
    FILE *file = fopen(units.state_file.c_str(), "r");
    if (!file) {
        if (errno != ENOENT)
            log_line("modbus: can't read %s (%s); units are given anew", units.state_file.c_str(),
                     strerror(errno));
        return;
    }
    char line[256];
    for (int number = 1; fgets(line, sizeof line, file); ++number) {
        if (line[0] == '#' || line[0] == '\n')
            continue;
        char name[200] = "";
        unsigned unit = 0;
        char end = 0;
        if (sscanf(line, "%u %199s%c", &unit, name, &end) != 3 || end != '\n' ||
            unit < FIRST_UNIT || unit > LAST_UNIT || !is_board_name(name)) {
            log_line("modbus: %s:%d: not UNIT NAME; left out", units.state_file.c_str(), number);
            continue;
        }
        if (units.fixed[unit] || !units.names[unit].empty() || find_unit(name)) {
            if (units.names[unit] != name)
                log_line("modbus: %s:%d: unit %u of board %s is another's now; it gets a new one",
                         units.state_file.c_str(), number, unit, name);
            continue;
        }
        units.names[unit] = name;
        units.seen[unit] = ++units.comings;
    }
    fclose(file);
}

// Puts the fixed units of boards in; a board whose remembered unit one takes gets the lowest
// free one at once (at a SIGHUP it may be there, served, and would answer no unit until it
// came again). The lock is held.
void take_fixed(const std::vector<BoardSetting> &boards)
{
    for (int unit = FIRST_UNIT; unit <= LAST_UNIT; ++unit)
        units.fixed[unit] = false;
    std::vector<std::string> displaced;
    for (const BoardSetting &board : boards) {
        if (!board.unit)
            continue;
        const uint8_t old = find_unit(board.name);
        if (old)
            units.names[old].clear();
        if (!units.names[board.unit].empty() && units.names[board.unit] != board.name)
            displaced.push_back(units.names[board.unit]);
        units.names[board.unit] = board.name;
        units.fixed[board.unit] = true;
    }
    for (const std::string &name : displaced) {
        if (find_unit(name))
            continue;   // fixed elsewhere itself
        int unit = FIRST_UNIT;
        while (unit <= LAST_UNIT && !units.names[unit].empty())
            ++unit;
        if (unit > LAST_UNIT) {
            log_line("modbus: board %s loses its unit to a fixed one and gets none: all %d are "
                     "taken", name.c_str(), int(LAST_UNIT));
            continue;
        }
        units.names[unit] = name;
        log_line("modbus: board %s is unit %d now: its unit is fixed for another board",
                 name.c_str(), unit);
    }
}

}  // namespace

void start_units(const std::vector<BoardSetting> &boards, const std::string &state_file)
{
    std::lock_guard<std::mutex> hold(units.lock);
    {
        std::lock_guard<std::mutex> hold_saving(units.saving);
        units.state_file = state_file;
        units.made = units.saved = 0;
    }
    units.unsaved_told = false;
    take_fixed(boards);
    read_state_file();
}

void set_fixed_units(const std::vector<BoardSetting> &boards)
{
    Change change;
    take_fixed(boards);
    change.save = true;
}

uint8_t unit_of_board(const std::string &name)
{
    Change change;
    int unit = find_unit(name);
    if (!unit) {
        for (int free = FIRST_UNIT; free <= LAST_UNIT && !unit; ++free)
            if (units.names[free].empty())
                unit = free;
        if (unit) {
            log_line("modbus: board %s is unit %d", name.c_str(), unit);
        } else {
            // None free: the unit of the board seen longest ago, neither fixed nor there now.
            for (int held = FIRST_UNIT; held <= LAST_UNIT; ++held)
                if (!units.fixed[held] && !units.present[held] &&
                    (!unit || units.seen[held] < units.seen[unit]))
                    unit = held;
            if (!unit) {
                log_line("modbus: board %s gets no unit: all %d are taken by boards there or "
                         "fixed", name.c_str(), int(LAST_UNIT));
                return 0;
            }
            log_line("modbus: board %s is unit %d, taken from board %s, which was seen the "
                     "longest ago", name.c_str(), unit, units.names[unit].c_str());
        }
        units.names[unit] = name;
    }
    // Written again when the order of comings changes, which a board that comes again after
    // others does.
    change.save = units.seen[unit] != units.comings || !units.seen[unit];
    units.seen[unit] = ++units.comings;
    units.present[unit] = true;
    return uint8_t(unit);
}

void board_left(const std::string &name)
{
    std::lock_guard<std::mutex> hold(units.lock);
    if (const uint8_t unit = find_unit(name))
        units.present[unit] = false;
}

bool board_of_unit(uint8_t unit, std::string &name)
{
    // Checked before the index, as a uint8_t can exceed the table; name is left as it was on
    // false.
    if (unit < FIRST_UNIT || unit > LAST_UNIT)
        return false;
    std::lock_guard<std::mutex> hold(units.lock);
    if (units.names[unit].empty())
        return false;
    name = units.names[unit];
    return true;
}

void clear_units()
{
    std::lock_guard<std::mutex> hold(units.lock);
    for (int unit = 0; unit <= LAST_UNIT; ++unit) {
        units.names[unit].clear();
        units.fixed[unit] = false;
        units.present[unit] = false;
        units.seen[unit] = 0;
    }
    units.comings = 0;
    std::lock_guard<std::mutex> hold_saving(units.saving);
    units.state_file.clear();
    units.made = units.saved = 0;
}
