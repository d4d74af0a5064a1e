// The board link's transport and discovery over the Linux board server's socket way in
// (socket_boards.h), for test builds of libkestrum and of the programs over it on a host that
// has no board and no USB gadget. It plays the hidraw transport's part: discovery lists the
// boards of the server of session KESTRUM_SIM (default "default") and reads each one's identity
// from its socket; an open connects to the socket and flock()s the board's lock file, shared or
// for this program alone, as the hidraw transport flock()s the node.
#include "board_discovery.h"
#include "board_transport.h"
#include "sim_words.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// What the hidraw transport waits for a reply.
const uint32_t TRANSPORT_REPLY_WAIT_MS = 1000;

namespace {

struct SocketDevice {
    int socket;
    int lock;
};

// The directory of the server's sockets, as the server makes it.
std::string socket_directory()
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (geteuid() == 0)
        return "/run/kestrum-sim";
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/kestrum-sim";
    return "/tmp/kestrum-sim-" + std::to_string(geteuid());
}

// Connects a socket of the given type to path; -1 with errno set when it can't.
int connect_to(const std::string &path, int type)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Waits up to wait_ms for fd to be readable; false when it was not.
bool wait_readable(int fd, int wait_ms)
{
    pollfd ready = {fd, POLLIN, 0};
    int polled;
    do
        polled = poll(&ready, 1, wait_ms);
    while (polled < 0 && errno == EINTR);
    return polled > 0 && (ready.revents & POLLIN);
}

// The answer to one command on the server's control socket; false when there is no server.
bool control_call(const std::string &command, std::string &answer)
{
    const char *session = getenv("KESTRUM_SIM");
    const int fd = connect_to(socket_directory() + "/" + (session && *session ? session : "default") +
                                  ".ctl",
                              SOCK_STREAM);
    if (fd < 0)
        return false;
    const std::string line = command + "\n";
    bool whole = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    std::string text;
    char chunk[4096];
    while (whole && sim_answer_end(text) == std::string::npos) {
        if (!wait_readable(fd, 5000))
            whole = false;
        const ssize_t count = whole ? recv(fd, chunk, sizeof chunk, 0) : 0;
        if (count <= 0)
            whole = false;
        else
            text.append(chunk, size_t(count));
    }
    close(fd);
    return whole && sim_split_answer(text, answer) == SIM_OK;
}

// The text after "key=" in an identity packet, up to a space; "" when it has none.
std::string hello_value(const std::string &hello, const char *key)
{
    const std::string wanted = std::string(" ") + key + "=";
    const size_t at = hello.find(wanted);
    if (at == std::string::npos)
        return "";
    const size_t start = at + wanted.size();
    return hello.substr(start, hello.find(' ', start) - start);
}

// Reads a board's identity packet from a socket just connected; false when none came.
bool read_hello(int fd, std::string &hello)
{
    char text[512];
    if (!wait_readable(fd, 1000))
        return false;
    const ssize_t count = recv(fd, text, sizeof text, 0);
    if (count <= 0)
        return false;
    hello.assign(text, size_t(count));
    return hello.compare(0, 12, "kestrum-sim ") == 0;
}

long hello_number(const std::string &hello, const char *key)
{
    return strtol(hello_value(hello, key).c_str(), nullptr, 0);
}

int socket_of(DeviceHandle device)
{
    return static_cast<SocketDevice *>(device)->socket;
}

// The boards that the server lists as plugged in, named from their identity packets when
// named is set.
uint32_t find_socket_boards(DeviceList &list, bool named)
{
    std::string answer;
    if (!control_call("list", answer))
        return 0;
    uint32_t count = 0;
    std::string line;
    answer += "\n";
    while (take_line(answer, line)) {
        // "<index> <path> plugged=1 ..."
        const size_t space = line.find(' ');
        const size_t end = line.find(' ', space + 1);
        if (space == std::string::npos || line.find(" plugged=1") == std::string::npos)
            continue;
        const std::string path = line.substr(space + 1, end - space - 1);
        const int fd = connect_to(path, SOCK_SEQPACKET);
        std::string hello;
        const bool told = fd >= 0 && read_hello(fd, hello);
        if (fd >= 0)
            close(fd);
        const uint16_t vendor = uint16_t(hello_number(hello, "vid"));
        const uint16_t product = uint16_t(hello_number(hello, "pid"));
        if (!told || !is_board(vendor, product))
            continue;
        char name[BOARD_NAME_SIZE] = "";
        if (named)
            make_board_name(hello_value(hello, "serial").c_str(),
                            ("usb-" + hello_value(hello, "port")).c_str(), name);
        if (append_board(list, path.c_str(), vendor, product, name))
            ++count;
    }
    return count;
}

}  // namespace

uint32_t find_boards(DeviceList &list)
{
    return find_socket_boards(list, false);
}

uint32_t find_named_boards(DeviceList &list)
{
    return find_socket_boards(list, true);
}

DeviceHandle transport_open(const PathChar *device_path, OpenMode mode, DeviceIdentity &identity,
                            OpenFailure &failure)
{
    const int lock = open((std::string(device_path) + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    if (lock < 0) {
        failure = OPEN_NO_DEVICE;
        return nullptr;
    }
    int locked;
    do
        locked = flock(lock, (mode == OPEN_EXCLUSIVE ? LOCK_EX : LOCK_SH) | LOCK_NB);
    while (locked < 0 && errno == EINTR);
    if (locked != 0) {
        close(lock);
        failure = OPEN_IN_USE;
        return nullptr;
    }
    const int fd = connect_to(device_path, SOCK_SEQPACKET);
    std::string hello;
    if (fd < 0 || !read_hello(fd, hello)) {
        if (fd >= 0)
            close(fd);
        close(lock);
        failure = OPEN_NO_DEVICE;
        return nullptr;
    }
    identity.vendor_id = uint16_t(hello_number(hello, "vid"));
    identity.product_id = uint16_t(hello_number(hello, "pid"));
    identity.input_report_length = uint16_t(hello_number(hello, "inlen"));
    identity.output_report_length = uint16_t(hello_number(hello, "outlen"));
    SocketDevice *device = static_cast<SocketDevice *>(malloc(sizeof(SocketDevice)));
    if (!device) {
        close(fd);
        close(lock);
        failure = OPEN_NO_MEMORY;
        return nullptr;
    }
    device->socket = fd;
    device->lock = lock;
    return device;
}

void transport_close(DeviceHandle device)
{
    SocketDevice *opened = static_cast<SocketDevice *>(device);
    close(opened->socket);
    close(opened->lock);
    free(opened);
}

bool transport_write(DeviceHandle device, const uint8_t *report, uint32_t length)
{
    ssize_t sent;
    do
        sent = send(socket_of(device), report, length, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(length);
}

bool transport_read(DeviceHandle device, uint8_t *report, uint32_t length, uint32_t &count,
                    uint32_t wait_ms)
{
    const int fd = socket_of(device);
    const uint32_t started = transport_clock_ms();
    for (;;) {
        const ssize_t got = recv(fd, report, length, MSG_DONTWAIT);
        if (got > 0) {
            count = uint32_t(got);
            return true;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR))
            return false;   // the board was unplugged
        const uint32_t waited = transport_clock_ms() - started;
        if (waited >= wait_ms)
            return false;
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, int(wait_ms - waited)) < 0 && errno != EINTR)
            return false;
    }
}

void transport_discard_input(DeviceHandle device, uint8_t *scratch, uint32_t length)
{
    for (int taken = 0;
         taken < MAX_STALE_REPORTS && recv(socket_of(device), scratch, length, MSG_DONTWAIT) > 0;
         ++taken) {
    }
}

uint32_t transport_clock_ms()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u);
}

PathChar *copy_device_path(const PathChar *device_path)
{
    return strdup(device_path);
}
