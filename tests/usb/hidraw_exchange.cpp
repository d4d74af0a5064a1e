// hidraw_exchange: one exchange with a board through its hidraw node, as a program on the
// host side of the USB stack would make it, for the checks in the guest (gadget_check.sh).
//   hidraw_exchange NODE [--reports N] [--timeout MS] BYTE...
// Writes report number 0 and the command (the hex BYTEs, zero-filled to 64), then prints each
// of N input reports as hex, one a line, and on stderr the milliseconds until the last.
// Exit code 0 when N reports came within the timeout (default 2000 ms), 1 otherwise.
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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: hidraw_exchange NODE [--reports N] [--timeout MS] BYTE...\n", stderr);
        return 2;
    }
    int reports = 1, timeout_ms = 2000;
    unsigned char output[1 + 64] = {};
    size_t length = 1;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if ((word == "--reports" || word == "--timeout") && i + 1 < argc) {
            (word == "--reports" ? reports : timeout_ms) = atoi(argv[++i]);
        } else if (length < sizeof output) {
            output[length++] = (unsigned char)strtoul(argv[i], nullptr, 16);
        }
    }
    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "hidraw_exchange: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    const int64_t start = now_ms();
    if (write(fd, output, sizeof output) != ssize_t(sizeof output)) {
        fprintf(stderr, "hidraw_exchange: write: %s\n", strerror(errno));
        return 1;
    }
    for (int got = 0; got < reports; ++got) {
        pollfd ready = {fd, POLLIN, 0};
        const int left = int(start + timeout_ms - now_ms());
        if (left <= 0 || poll(&ready, 1, left) <= 0) {
            fprintf(stderr, "hidraw_exchange: %d of %d reports within %d ms\n", got, reports,
                    timeout_ms);
            return 1;
        }
        unsigned char input[4096];
        const ssize_t count = read(fd, input, sizeof input);
        if (count < 0) {
            fprintf(stderr, "hidraw_exchange: read: %s\n", strerror(errno));
            return 1;
        }
        for (ssize_t j = 0; j < count; ++j)
            printf("%02x", input[j]);
        printf("\n");
    }
    fprintf(stderr, "ms=%lld\n", (long long)(now_ms() - start));
    return 0;
}
