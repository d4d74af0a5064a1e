// The commands of kestrum-cli, each from a parsed request to its exit code.
#pragma once

#include "board_connection.h"
#include "cli_arguments.h"

enum CliExit {
    EXIT_DONE = 0,
    EXIT_NO_BOARD = 1,    // no such board, or it could not be opened
    EXIT_USAGE = 2,       // a usage error or a bad value: nothing was opened or sent
    EXIT_NO_ANSWER = 3,   // an exchange with the board failed
};

// The whole program: the arguments after the program name to the exit code.
int run_cli(int count, wchar_t **arguments);

// Opens board number (counted from 0 in discovery order) on connection; EXIT_DONE, or
// EXIT_NO_BOARD with the reason told on standard error.
int open_board(uint32_t number, BoardConnection &connection);

// Runs the watch command (cli_watch.cpp).
int run_watch(const CliRequest &request);
