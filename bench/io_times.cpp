// A preloaded library (LD_PRELOAD) that notes, by thread, when a process reads from a socket,
// writes a report of 65 bytes to a character device (a hidraw node) or sends one on a packet
// socket (a board of the simulated board's socket way in), and tells or returns from a wait on
// a condition variable: the daemon's own part of a set's delay and its steps (the MQTT thread's
// read, its notify of the board's owner, the owner's wait returning, the report written), seen
// from inside kestrumd without changing it. Each call costs a clock read and, for the reads and
// writes, an fstat() or getsockopt(); the notes go into a table made at load, and into the file
// $KESTRUM_IO_TIMES at exit, one line each (TID the kernel's thread ID):
//   NANOSECONDS TID in FD FIRST_BYTE     a read() or recv() of a socket that returned bytes
//   NANOSECONDS TID out FD B1 B2 B3 B4   a report's command, J1 marker, J1, J2 marker, before
//                                        it is written
//   NANOSECONDS TID notify COND          pthread_cond_broadcast() or _signal(), before it
//   NANOSECONDS TID woke COND            a pthread_cond_*wait() on COND returned
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum Kind : uint8_t { NOTE_IN, NOTE_OUT, NOTE_NOTIFY, NOTE_WOKE };

struct Note {
    int64_t ns;
    uintptr_t what;   // the descriptor, or the condition variable's address
    pid_t tid;
    Kind kind;
    uint8_t bytes[5];
};

constexpr size_t NOTES = 1 << 20;
Note notes[NOTES];
std::atomic<size_t> noted{0};
thread_local pid_t own_tid = 0;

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

void note(int64_t ns, Kind kind, uintptr_t what, const void *data, size_t length)
{
    const size_t at = noted.fetch_add(1);
    if (at >= NOTES)
        return;
    if (!own_tid)
        own_tid = gettid();
    Note &each = notes[at];
    each.ns = ns;
    each.what = what;
    each.tid = own_tid;
    each.kind = kind;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < sizeof each.bytes; ++i)
        each.bytes[i] = i < length ? bytes[i] : 0;
}

void note_cond(Kind kind, pthread_cond_t *cond)
{
    const int saved = errno;
    note(now_ns(), kind, reinterpret_cast<uintptr_t>(cond), nullptr, 0);
    errno = saved;
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// glibc keeps an older pthread_cond_* beside the current one: the current is what callers bind.
template <typename Function> Function next_cond(const char *name)
{
    void *found = dlvsym(RTLD_NEXT, name, "GLIBC_2.3.2");
    return reinterpret_cast<Function>(found ? found : dlsym(RTLD_NEXT, name));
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
            const long long ns = each.ns;
            const int tid = each.tid;
            switch (each.kind) {
            case NOTE_OUT:
                fprintf(file, "%lld %d out %d %02x %02x %02x %02x\n", ns, tid, int(each.what),
                        each.bytes[1], each.bytes[2], each.bytes[3], each.bytes[4]);
                break;
            case NOTE_IN:
                fprintf(file, "%lld %d in %d %02x\n", ns, tid, int(each.what), each.bytes[0]);
                break;
            case NOTE_NOTIFY:
                fprintf(file, "%lld %d notify %lx\n", ns, tid, (unsigned long)each.what);
                break;
            case NOTE_WOKE:
                fprintf(file, "%lld %d woke %lx\n", ns, tid, (unsigned long)each.what);
                break;
            }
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
            note(ns, NOTE_IN, uintptr_t(fd), buffer, size_t(got));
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
        note(now_ns(), NOTE_IN, uintptr_t(fd), buffer, size_t(got));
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
            note(now_ns(), NOTE_OUT, uintptr_t(fd), buffer, count);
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
            note(now_ns(), NOTE_OUT, uintptr_t(fd), buffer, count);
        errno = saved;
    }
    return real(fd, buffer, count);
}

// std::condition_variable's notify_all() and notify_one().
int pthread_cond_broadcast(pthread_cond_t *cond)
{
    static auto real = next_cond<int (*)(pthread_cond_t *)>("pthread_cond_broadcast");
    note_cond(NOTE_NOTIFY, cond);
    return real(cond);
}

int pthread_cond_signal(pthread_cond_t *cond)
{
    static auto real = next_cond<int (*)(pthread_cond_t *)>("pthread_cond_signal");
    note_cond(NOTE_NOTIFY, cond);
    return real(cond);
}

// wait_until() and wait_for() on the steady clock (glibc 2.30 on), on another clock, and wait().
int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                           const timespec *until)
{
    static auto real = next<int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t,
                                    const timespec *)>("pthread_cond_clockwait");
    const int result = real(cond, mutex, clock, until);
    note_cond(NOTE_WOKE, cond);
    return result;
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec *until)
{
    static auto real = next_cond<int (*)(pthread_cond_t *, pthread_mutex_t *, const timespec *)>(
        "pthread_cond_timedwait");
    const int result = real(cond, mutex, until);
    note_cond(NOTE_WOKE, cond);
    return result;
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    static auto real = next_cond<int (*)(pthread_cond_t *, pthread_mutex_t *)>("pthread_cond_wait");
    const int result = real(cond, mutex);
    note_cond(NOTE_WOKE, cond);
    return result;
}
}
