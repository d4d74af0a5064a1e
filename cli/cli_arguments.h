// The command line of kestrum-cli: which command, and the options given to it.
#pragma once

#include "path_char.h"

#include <cstddef>
#include <cstdint>

enum CliCommand {
    CLI_HELP, CLI_VERSION, CLI_LIST, CLI_CONFIG, CLI_CONFIGURE, CLI_IO, CLI_WATCH, CLI_PULSE
};

// One entry per option of the usage text; the options of a request are indexed by these.
enum CliOption {
    OPT_BOARD, OPT_J1_DIR, OPT_J2_DIR, OPT_PULLUP, OPT_J1, OPT_J2, OPT_INTERVAL, OPT_COUNT,
    OPT_CSV, OPT_LINE, OPT_MS, OPTION_COUNT
};

struct CliRequest {
    CliCommand command;
    bool given[OPTION_COUNT];
    // OPT_PULLUP: 1 for on, 0 for off; OPT_CSV: 1; OPT_LINE: the line's number, J1's 0 to 7
    // and J2's 8 to 11 (LINES_PER_J1 + its bit).
    uint32_t value[OPTION_COUNT];
    // --board's text as given, a board's name or number (null when not given); value holds the
    // number when the text is one, and board_numbered tells that it is.
    const PathChar *board_text;
    bool board_numbered;
};

constexpr uint32_t MAX_INTERVAL_MS = 3600000;   // an hour
constexpr uint32_t MAX_PULSE_MS = 3600000;
constexpr uint32_t LINES_PER_J1 = 8, LINES_PER_J2 = 4;

// Fills request from the arguments after the program name, in the platform's own characters
// (those of its paths). False on a usage error, with what is wrong in message (plain ASCII, no
// line end).
bool parse_arguments(int count, PathChar **arguments, CliRequest &request, char *message,
                     size_t message_size);

// Whether text could be a board's name: letters, digits and "-_.%~", as libkestrum makes them.
bool could_be_board_name(const PathChar *text);

// The option's value if it was given, otherwise fallback.
uint32_t option_or(const CliRequest &request, CliOption option, uint32_t fallback);
