#include "cli_commands.h"

// kestrum-cli: the board link from a command line, for scripts and test rigs.
int wmain(int argc, wchar_t **argv)
{
    return run_cli(argc - 1, argv + 1);
}
