#include "cli_commands.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>

// kestrum-cli: the board link from a command line, for scripts and test rigs.
int main(int argc, char **argv)
{
    // A reader that went away (a closed pipe) shows as a failed write, as on Windows, instead
    // of ending the process, whatever disposition the parent left SIGPIPE at.
    signal(SIGPIPE, SIG_IGN);
    // A standard descriptor the parent left closed is held by /dev/null opened for reading:
    // the board's descriptor can't take its number and get the records or errors, and writes
    // still fail as on a closed descriptor (EBADF).
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDONLY | O_CLOEXEC);
    return run_cli(argc - 1, argv + 1);
}
