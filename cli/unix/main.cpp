#include "cli_commands.h"

#include <csignal>

// kestrum-cli: the board link from a command line, for scripts and test rigs.
int main(int argc, char **argv)
{
    // A reader that went away (a closed pipe) shows as a failed write, as on Windows, instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);
    return run_cli(argc - 1, argv + 1);
}
