#include "modbus_units.h"

#include "daemon_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

struct Units {
    std::mutex lock;
    std::string names[LAST_UNIT + 1];   // by unit; "" is free
    bool fixed[LAST_UNIT + 1] = {};
    std::string state_file;
    bool unsaved_told = false;          // a failure to write the file is logged once
};

Units units;

// The unit of name, 0 for none. The lock is held.
uint8_t find_unit(const std::string &name)
{
    for (int unit = FIRST_UNIT; unit <= LAST_UNIT; ++unit)
        if (units.names[unit] == name)
            return uint8_t(unit);
    return 0;
}

bool write_all(int file, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(file, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += size_t(written);
    }
    return true;
}

// Writes the units not fixed to the state file: a new file beside it, synced, then renamed over
// it, so that a crash or a full disk leaves the old file whole. The lock is held.
void save_units()
{
    if (units.state_file.empty())
        return;
    std::string text = "# kestrumd's Modbus units, the boards in the order first seen: UNIT NAME.\n"
                       "# Written by kestrumd; a [board NAME] unit of the configuration wins.\n";
    for (int unit = FIRST_UNIT; unit <= LAST_UNIT; ++unit)
        if (!units.names[unit].empty() && !units.fixed[unit])
            text += std::to_string(unit) + " " + units.names[unit] + "\n";
    const std::string fresh = units.state_file + ".new";
    int why = 0;
    const int file = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        why = errno;
    } else {
        errno = 0;
        if (!write_all(file, text) || fsync(file) != 0)
            why = errno ? errno : EIO;
        if (close(file) != 0 && !why)
            why = errno;
        if (!why && rename(fresh.c_str(), units.state_file.c_str()) != 0)
            why = errno;
        if (why)
            unlink(fresh.c_str());
    }
    if (why) {
        if (!units.unsaved_told)
            log_line("modbus: can't write the units to %s (%s); they hold until kestrumd stops",
                     units.state_file.c_str(), strerror(why));
        units.unsaved_told = true;
        return;
    }
    units.unsaved_told = false;
    // The rename itself is kept once the directory is synced.
    const size_t slash = units.state_file.rfind('/');
    const std::string folder = slash == 0 ? "/" : units.state_file.substr(0, slash);
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
}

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
    units.state_file = state_file;
    units.unsaved_told = false;
    take_fixed(boards);
    read_state_file();
}

void set_fixed_units(const std::vector<BoardSetting> &boards)
{
    std::lock_guard<std::mutex> hold(units.lock);
    take_fixed(boards);
    save_units();
}

uint8_t unit_of_board(const std::string &name)
{
    std::lock_guard<std::mutex> hold(units.lock);
    if (const uint8_t unit = find_unit(name))
        return unit;
    for (int unit = FIRST_UNIT; unit <= LAST_UNIT; ++unit)
        if (units.names[unit].empty()) {
            units.names[unit] = name;
            log_line("modbus: board %s is unit %d", name.c_str(), unit);
            save_units();
            return uint8_t(unit);
        }
    log_line("modbus: board %s gets no unit: all %d are taken", name.c_str(), int(LAST_UNIT));
    return 0;
}

bool board_of_unit(uint8_t unit, std::string &name)
{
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
    }
    units.state_file.clear();
}
