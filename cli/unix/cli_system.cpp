// kestrum-cli on Linux: the local time, and watch's end on SIGINT or SIGTERM.
#include "cli_system.h"

#include "cli_output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

const char STOP_REQUESTS[] = "Ctrl+C or SIGTERM";
const char NO_ACCESS_ADVICE[] =
    "install the kestrum-cli package, whose udev rule gives the seated user access, and plug "
    "the board in again (see kestrum-cli(1))";

void format_timestamp(char (&text)[TIMESTAMP_SIZE])
{
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local = {};
    localtime_r(&now.tv_sec, &local);
    const size_t seconds = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(text + seconds, sizeof text - seconds, ".%03u", unsigned(now.tv_nsec / 1000000));
}

namespace {

// While watch runs, SIGINT and SIGTERM are blocked and taken with sigtimedwait between the
// exchanges: a signal never breaks into an exchange, which ends as it would have, and the
// wait between two of them ends at once.
sigset_t stop_signals;
sigset_t previous_mask;

}  // namespace

bool start_stop_requests(const char *)
{
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, &previous_mask) != 0) {
        print_error("can't take Ctrl+C: %s", strerror(errno));
        return false;
    }
    return true;
}

bool stop_requested(uint32_t milliseconds)
{
    timespec deadline = {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        ++deadline.tv_sec;
        deadline.tv_nsec -= 1000000000;
    }
    for (;;) {
        timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            --left.tv_sec;
            left.tv_nsec += 1000000000;
        }
        if (left.tv_sec < 0)
            left = {0, 0};
        if (sigtimedwait(&stop_signals, nullptr, &left) >= 0)
            return true;
        // Another signal (SIGCONT after a stop, say) ends the wait early; wait out the rest.
        if (errno != EINTR || (left.tv_sec == 0 && left.tv_nsec == 0))
            return false;
    }
}

void end_stop_requests()
{
    // A second request that came while the first ended watch would end the process once
    // unblocked; the connection is closed, so it is taken here.
    const timespec none = {0, 0};
    while (sigtimedwait(&stop_signals, nullptr, &none) >= 0) {
    }
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
}
