// A preloaded library (LD_PRELOAD) that notes when a process reads from a socket and writes a
// report of 65 bytes to a character device (a hidraw node) or sends one on a packet socket (a
// board of the simulated board's socket way in), for the daemon's own part of a set's delay:
// the MQTT message in to the output report out, seen from inside kestrumd without changing it.
// Each call costs a clock read and an fstat() or getsockopt(); the notes go into a table made
// at load, and into the file $KESTRUM_IO_TIMES at exit, one line each:
//   NANOSECONDS in FD FIRST_BYTE         a read() or recv() of a socket that returned bytes
//   NANOSECONDS out FD BYTE1 BYTE2 BYTE3 BYTE4  the report's command, J1 marker, J1, J2 marker
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Note {
    int64_t ns;
    int fd;
    bool out;
    uint8_t bytes[5];
};

constexpr size_t NOTES = 1 << 20;
Note notes[NOTES];
std::atomic<size_t> noted{0};

int64_t now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool is_a(int fd, mode_t kind)
{
    struct stat info;
    return fstat(fd, &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

void note(int64_t ns, int fd, bool out, const void *data, size_t length)
{
    const size_t at = noted.fetch_add(1);
    if (at >= NOTES)
        return;
    Note &each = notes[at];
    each.ns = ns;
    each.fd = fd;
    each.out = out;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < sizeof each.bytes; ++i)
        each.bytes[i] = i < length ? bytes[i] : 0;
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

struct Dump {
    ~Dump()
    {
        const char *path = getenv("KESTRUM_IO_TIMES");
        FILE *file = path ? fopen(path, "w") : nullptr;
        if (!file)
            return;
        const size_t count = noted < NOTES ? noted.load() : NOTES;
        for (size_t i = 0; i < count; ++i) {
            const Note &each = notes[i];
            if (each.out)
                fprintf(file, "%lld out %d %02x %02x %02x %02x\n", (long long)each.ns, each.fd,
                        each.bytes[1], each.bytes[2], each.bytes[3], each.bytes[4]);
            else
                fprintf(file, "%lld in %d %02x\n", (long long)each.ns, each.fd, each.bytes[0]);
        }
        fclose(file);
    }
} dump;

}  // namespace

extern "C" {

ssize_t read(int fd, void *buffer, size_t count)
{
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    const ssize_t got = real(fd, buffer, count);
    if (got > 0) {
        const int saved = errno;
        const int64_t ns = now_ns();
        if (is_a(fd, S_IFSOCK))
            note(ns, fd, false, buffer, size_t(got));
        errno = saved;
    }
    return got;
}

ssize_t recv(int fd, void *buffer, size_t count, int flags)
{
    static auto real = next<ssize_t (*)(int, void *, size_t, int)>("recv");
    const ssize_t got = real(fd, buffer, count, flags);
    if (got > 0) {
        const int saved = errno;
        note(now_ns(), fd, false, buffer, size_t(got));
        errno = saved;
    }
    return got;
}

ssize_t send(int fd, const void *buffer, size_t count, int flags)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t, int)>("send");
    if (count == 65) {
        const int saved = errno;
        int type = 0;
        socklen_t size = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET)
            note(now_ns(), fd, true, buffer, count);
        errno = saved;
    }
    return real(fd, buffer, count, flags);
}

ssize_t write(int fd, const void *buffer, size_t count)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (count == 65) {
        const int saved = errno;
        if (is_a(fd, S_IFCHR))
            note(now_ns(), fd, true, buffer, count);
        errno = saved;
    }
    return real(fd, buffer, count);
}
}
