#include "cli_commands.h"
#include "cli_output.h"
#include "cli_system.h"

#include <cstdio>

namespace {

// "J1.3", as the records name a line.
constexpr size_t LINE_NAME_SIZE = sizeof "J1.3";
void line_name(uint32_t line, char (&name)[LINE_NAME_SIZE])
{
    const bool on_j1 = line < LINES_PER_J1;
    name[0] = 'J';
    name[1] = on_j1 ? '1' : '2';
    name[2] = '.';
    name[3] = char('0' + (on_j1 ? line : line - LINES_PER_J1));
    name[4] = '\0';
}

// One record of the pulse: the time, what became of the line, and both ports' output levels.
void print_levels(const char *what, uint32_t j1_output, uint32_t j2_output)
{
    char time[TIMESTAMP_SIZE], j1[PORT_VALUE_SIZE], j2[PORT_VALUE_SIZE];
    format_timestamp(time);
    format_port_value(j1_output, j1);
    format_port_value(j2_output, j2);
    print_line("%s %s: J1 output: %s J2 output: %s", time, what, j1, j2);
}

// Waits until the monotonic clock reaches deadline_us; false when a stop request came first.
// The wait is told again from the clock after each wake-up, so that a wait the system ends
// early does not shorten the pulse and the exchange's own time does not lengthen it.
bool wait_until(uint64_t deadline_us)
{
    for (;;) {
        const uint64_t now = monotonic_us();
        if (now >= deadline_us)
            return true;
        // Rounded up: the line is never let go before its time.
        const uint64_t left_ms = (deadline_us - now + 999) / 1000;
        if (stop_requested(uint32_t(left_ms)))
            return false;
    }
}

}  // namespace

// Reads the configuration, refuses a line that is an input, then sends the levels with the line
// ON (its bit set), waits --ms from the moment that exchange started, and sends the levels with
// the line OFF (its bit clear); the other lines keep --j1 and --j2 throughout. A stop request
// while the line is on ends the wait at once: the line goes off all the same and the command
// ends with EXIT_DONE, as watch does. The connection is closed before it returns.
int run_pulse(const CliRequest &request, kestrum_board *&board)
{
    const uint32_t line = request.value[OPT_LINE];
    const uint32_t ms = request.value[OPT_MS];
    const bool on_j1 = line < LINES_PER_J1;
    const uint32_t bit = 1u << (on_j1 ? line : line - LINES_PER_J1);
    const uint32_t j1_level = option_or(request, OPT_J1, 0xFF);
    const uint32_t j2_level = option_or(request, OPT_J2, 0x0F);
    const uint32_t j1_on = on_j1 ? j1_level | bit : j1_level;
    const uint32_t j2_on = on_j1 ? j2_level : j2_level | bit;
    const uint32_t j1_off = on_j1 ? j1_level & ~bit : j1_level;
    const uint32_t j2_off = on_j1 ? j2_level : j2_level & ~bit;
    char name[LINE_NAME_SIZE];
    line_name(line, name);
    char label[BOARD_LABEL_SIZE];
    board_label(request, label);

    // A set direction bit is an input, whose level the board does not drive. J2's upper four
    // bits are no lines.
    uint32_t j1_direction = 0, j2_direction = 0, pullup = 0;
    if (kestrum_read_config(board, &j1_direction, &j2_direction, &pullup) != KESTRUM_OK) {
        kestrum_close(&board);
        return no_answer(request, "; nothing was sent");
    }
    if ((on_j1 ? j1_direction : j2_direction) & bit) {
        kestrum_close(&board);
        print_error("%s of board %s is configured as an input; nothing was sent", name, label);
        return EXIT_USAGE;
    }
    // A reader of the records that went away does not cut the pulse short.
    if (!start_stop_requests(label, false)) {
        kestrum_close(&board);
        return EXIT_SYSTEM;
    }

    // Told before the line goes on: a record that is slow to write (a terminal on hold) only
    // delays the pulse, never holds the line on.
    char what[64];
    snprintf(what, sizeof what, "%s on for %u ms", name, unsigned(ms));
    print_levels(what, j1_on, j2_on);

    uint32_t j1_input = 0, j2_input = 0;
    const uint64_t started = monotonic_us();
    const bool on = kestrum_exchange(board, j1_on, j2_on, &j1_input, &j2_input) == KESTRUM_OK;
    // The report may have reached the board although its answer did not: the line goes off
    // whatever the first exchange gave, at once when it failed.
    const bool lasted = on && wait_until(started + uint64_t(ms) * 1000);
    const uint64_t ended = monotonic_us();
    const bool off = kestrum_exchange(board, j1_off, j2_off, &j1_input, &j2_input) == KESTRUM_OK;
    kestrum_close(&board);
    end_stop_requests();

    if (!off) {
        snprintf(what, sizeof what, "; %s may still be on", name);
        return no_answer(request, what);
    }
    if (!on) {
        snprintf(what, sizeof what, "; %s is off", name);
        return no_answer(request, what);
    }
    const uint64_t width_us = ended - started;
    snprintf(what, sizeof what, "%s off after %u.%u ms%s", name, unsigned(width_us / 1000),
             unsigned(width_us / 100 % 10), lasted ? "" : ", stopped early");
    print_levels(what, j1_off, j2_off);
    return EXIT_DONE;
}
