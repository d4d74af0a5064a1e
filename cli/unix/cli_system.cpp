// kestrum-cli on Linux: the local time, the end of watch and pulse on SIGINT, SIGTERM or (for
// watch) a reader that went away, and why standard output could not be written.
#include "cli_system.h"

#include "cli_output.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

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

uint64_t monotonic_us()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

namespace {

// While watch runs, SIGINT and SIGTERM are blocked and taken from a signalfd between the
// exchanges: a signal never breaks into an exchange, which ends as it would have, and the
// wait between two of them ends at once. The same wait watches standard output, whose reader
// going away (poll's POLLERR on a pipe, POLLHUP on a socket or terminal) ends it too, so that
// watch | head -1 ends although no record is written while the inputs stay the same.
sigset_t stop_signals;
sigset_t previous_mask;
int signal_fd = -1;
int watched_output;   // standard output, or -1 once poll has said it is no open descriptor

}  // namespace

bool start_stop_requests(const char *, bool watch_reader)
{
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stop_signals, &previous_mask) != 0) {
        print_error("can't take %s: %s", STOP_REQUESTS, strerror(errno));
        return false;
    }
    watched_output = watch_reader ? STDOUT_FILENO : -1;
    signal_fd = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0) {
        const int error = errno;
        sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
        print_error("can't take %s: %s", STOP_REQUESTS, strerror(error));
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
        // No events asked of standard output: poll tells its errors and hang-ups regardless.
        pollfd waited[2] = {{signal_fd, POLLIN, 0}, {watched_output, 0, 0}};
        const int ready = ppoll(waited, 2, &left, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;   // another signal (SIGCONT after a stop, say): wait out the rest
        if (ready <= 0)
            return false;
        // A signal is left pending; end_stop_requests takes it.
        if (waited[0].revents & POLLIN || waited[1].revents & (POLLERR | POLLHUP))
            return true;
        watched_output = -1;   // POLLNVAL: a closed descriptor, whose writes tell the rest
    }
}

void end_stop_requests()
{
    // A second request that came while the first ended watch would end the process once
    // unblocked; the connection is closed, so it is taken here.
    const timespec none = {0, 0};
    while (sigtimedwait(&stop_signals, nullptr, &none) >= 0) {
    }
    close(signal_fd);
    signal_fd = -1;
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
}

bool write_failed_for_reader(char (&cause)[WRITE_FAILURE_SIZE])
{
    const int error = errno;
    snprintf(cause, sizeof cause, "%s", strerror(error));
    return error == EPIPE;
}
