// The commands of kestrum-cli, each from a parsed request to its exit code.
#pragma once

#include "cli_arguments.h"
#include "kestrum.h"

enum CliExit {
    EXIT_DONE = 0,
    EXIT_NO_BOARD = 1,    // no such board, or it could not be opened (in use, say)
    EXIT_USAGE = 2,       // a usage error or a bad value: nothing was opened or sent (pulse's
                          // line an input: the configuration read, nothing sent)
    EXIT_NO_ANSWER = 3,   // an exchange with the board failed
    EXIT_SYSTEM = 4,      // standard output could not be written, or watch could not set up
                          // its stop handling
};

// The whole program: the arguments after the program name to the exit code.
int run_cli(int count, PathChar **arguments);

// How the messages name the board a command is for: --board's text as given (in ASCII), or 0.
constexpr size_t BOARD_LABEL_SIZE = 128;
void board_label(const CliRequest &request, char (&label)[BOARD_LABEL_SIZE]);

// Tells that the board did not answer, and what follows from that; EXIT_NO_ANSWER.
int no_answer(const CliRequest &request, const char *consequence = "");

// The watch command (cli_watch.cpp), on the open board, which it closes.
int run_watch(const CliRequest &request, kestrum_board *&board);

// The pulse command (cli_pulse.cpp), on the open board, which it closes.
int run_pulse(const CliRequest &request, kestrum_board *&board);
