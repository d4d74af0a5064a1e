// hidraw_exchange: one exchange with a board through its hidraw node, as a program on the
// host side of the USB stack would make it, for the checks in the guest (gadget_check.sh).
//   hidraw_exchange NODE [--reports N | --until-echo] [--timeout MS] [--before MS]
//                   [--after MS] BYTE... [--next MS BYTE...]
//   hidraw_exchange NODE --writes N BYTE...
// Writes report number 0 and the command (the hex BYTEs, zero-filled to 64), then prints each
// of N input reports as hex, one a line, and on stderr the milliseconds until the last.
// --until-echo reads until a report carries the command's echo byte (byte 63) instead;
// --before prints the reports that come in the MS ms before the write, --after those that come
// in the MS ms after the last one wanted. Exit code 0 when the reports wanted came within the
// timeout (default 2000 ms), 1 otherwise.
// --next holds the node open after that exchange, however it went, waits up to MS ms until an
// input report is waiting (a late reply, left unread) and prints "waiting=0" or "waiting=1" on
// stderr, then writes the second command and reads until its echo (2 s at most); the exit code
// is then that of the second exchange.
// --writes writes the command up to N times without reading, and prints for each write
// "write K MS RESULT" (the count written, or the errno's name), up to the first that fails;
// exit code 0 when all N were written.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int64_t now_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads and prints one input report if one comes by deadline; 1: one came, 0: none, -1: the
// read failed.
int read_report(int fd, int64_t deadline, unsigned char *report, ssize_t &count)
{
    pollfd ready = {fd, POLLIN, 0};
    const int64_t left = deadline - now_ms();
    if (left <= 0 || poll(&ready, 1, int(left)) <= 0)
        return 0;
    count = read(fd, report, 4096);
    if (count < 0) {
        fprintf(stderr, "hidraw_exchange: read: %s\n", strerror(errno));
        return -1;
    }
    for (ssize_t j = 0; j < count; ++j)
        printf("%02x", report[j]);
    printf("\n");
    fflush(stdout);
    return 1;
}

// Prints every report that comes within ms; false when a read failed.
bool print_reports_for(int fd, int ms)
{
    const int64_t deadline = now_ms() + ms;
    unsigned char report[4096];
    ssize_t count = 0;
    int got = 0;
    while ((got = read_report(fd, deadline, report, count)) > 0) {
    }
    return got == 0;
}

// Writes the report up to writes times, timing each, until one fails.
int write_repeatedly(int fd, const unsigned char *output, size_t length, int writes)
{
    for (int k = 1; k <= writes; ++k) {
        const int64_t start = now_ms();
        const ssize_t written = write(fd, output, length);
        const int error = errno;
        const long long ms = now_ms() - start;
        if (written < 0) {
            printf("write %d %lld %s\n", k, ms, strerrorname_np(error));
            return 1;
        }
        printf("write %d %lld %zd\n", k, ms, written);
        fflush(stdout);
    }
    return 0;
}

// Writes one command and reads the reports wanted, printing them; the exit code.
int exchange(int fd, const unsigned char *output, size_t length, bool until_echo, int reports,
             int timeout_ms, int after_ms)
{
    const int64_t start = now_ms();
    if (write(fd, output, length) != ssize_t(length)) {
        fprintf(stderr, "hidraw_exchange: write: %s\n", strerror(errno));
        return 1;
    }
    // hidraw gives a report of a device without report IDs without its number: the echo byte,
    // command byte 63, is report byte 63.
    const unsigned char echo = output[1 + 63];
    unsigned char report[4096];
    for (int got = 0; until_echo || got < reports; ++got) {
        ssize_t count = 0;
        const int read = read_report(fd, start + timeout_ms, report, count);
        if (read < 0)
            return 1;
        if (read == 0) {
            fprintf(stderr, "hidraw_exchange: %d reports, %s within %d ms\n", got,
                    until_echo ? "none with the echo" : "too few", timeout_ms);
            return 1;
        }
        if (until_echo && count > 63 && report[63] == echo)
            break;
    }
    fprintf(stderr, "ms=%lld\n", (long long)(now_ms() - start));
    return after_ms > 0 && !print_reports_for(fd, after_ms) ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: hidraw_exchange NODE [--reports N | --until-echo] [--timeout MS] "
              "[--before MS] [--after MS] BYTE... [--next MS BYTE...]\n"
              "       hidraw_exchange NODE --writes N BYTE...\n",
              stderr);
        return 2;
    }
    int reports = 1, timeout_ms = 2000, before_ms = 0, after_ms = 0, writes = 0, next_ms = -1;
    bool until_echo = false;
    unsigned char output[1 + 64] = {}, next[1 + 64] = {};
    size_t length = 1, next_length = 1;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        int *value = word == "--reports"  ? &reports
                     : word == "--timeout" ? &timeout_ms
                     : word == "--before"  ? &before_ms
                     : word == "--after"   ? &after_ms
                     : word == "--writes"  ? &writes
                     : word == "--next"    ? &next_ms
                                           : nullptr;
        if (value && i + 1 < argc) {
            *value = atoi(argv[++i]);
        } else if (word == "--until-echo") {
            until_echo = true;
        } else if (next_ms >= 0 && next_length < sizeof next) {
            next[next_length++] = (unsigned char)strtoul(argv[i], nullptr, 16);
        } else if (next_ms < 0 && length < sizeof output) {
            output[length++] = (unsigned char)strtoul(argv[i], nullptr, 16);
        }
    }
    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "hidraw_exchange: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    if (writes > 0)
        return write_repeatedly(fd, output, sizeof output, writes);
    if (before_ms > 0 && !print_reports_for(fd, before_ms))
        return 1;
    const int first = exchange(fd, output, sizeof output, until_echo, reports, timeout_ms,
                               after_ms);
    if (next_ms < 0)
        return first;
    pollfd waiting = {fd, POLLIN, 0};
    fprintf(stderr, "waiting=%d\n", poll(&waiting, 1, next_ms) > 0 ? 1 : 0);
    return exchange(fd, next, sizeof next, true, 1, 2000, 0);
}
