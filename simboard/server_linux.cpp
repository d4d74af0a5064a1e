// simboard: the Linux board server, the device side of boards on a kernel's own USB stack.
//   simboard serve SESSION [--config FILE] [--record FILE] [--parent PID] [--usb | --sockets]
//   simboard ctl SESSION COMMAND...
// The boards and the commands are the portable core's (server_commands.cpp); this holds the
// control socket and the platform's parts. With --usb every board is a USB gadget
// (usb_gadget.cpp), with --sockets a Unix socket beside the control socket (socket_boards.cpp);
// without either, the boards are reached by no way in (the commands and the record alone, as
// the native tests use them).
#include "server_commands.h"
#include "sim_words.h"
#include "socket_boards.h"
#include "usb_gadget.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Platform {
    std::mutex lock;          // guards the boards, the record and the ways' state
    int record_file = -1;
    timespec start;
    bool usb = false;         // boards are USB gadgets
    bool sockets = false;     // boards are sockets in the control socket's directory
    std::string directory;    // that directory
    int quit[2] = {-1, -1};   // a byte on it ends the server: quit was answered
    std::string socket_path;
};

Platform platform;

// A session names files of the server's: letters, digits and ". _ -", not starting with a dot.
bool valid_session(const std::string &session)
{
    if (session.empty() || session.size() > 64 || session[0] == '.')
        return false;
    for (char c : session)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

// The directory of the control sockets: root's in /run, another user's in XDG_RUNTIME_DIR or
// else /tmp. It takes commands that change devices, so nobody else may put a socket there:
// made 0700, and refused when it is not the user's own and private.
bool control_directory(std::string &directory, std::string &error)
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (geteuid() == 0)
        directory = "/run/kestrum-sim";
    else if (runtime && runtime[0] == '/')
        directory = std::string(runtime) + "/kestrum-sim";
    else
        directory = "/tmp/kestrum-sim-" + std::to_string(geteuid());
    mkdir(directory.c_str(), 0700);
    struct stat info;
    if (lstat(directory.c_str(), &info) != 0) {
        error = directory + ": " + strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        error = directory + " is not a private directory of this user";
        return false;
    }
    return true;
}

bool socket_address(const std::string &session, sockaddr_un &address, std::string &error)
{
    std::string directory;
    if (!control_directory(directory, error))
        return false;
    const std::string path = directory + "/" + session + ".ctl";
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        error = "too long a socket path " + path;
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Sends the whole text; false when the peer went.
bool send_all(int fd, const std::string &text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t count = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        sent += size_t(count);
    }
    return true;
}

// Serves one control connection: each line received is a command, answered in turn.
void serve_control(int fd)
{
    std::string pending;
    char chunk[1024];
    for (;;) {
        const ssize_t count = recv(fd, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        pending.append(chunk, size_t(count));
        std::string line;
        while (take_line(pending, line)) {
            bool quit = false;
            const std::string answer = run_command(line, quit);
            if (quit) {
                // No gadget may outlive the server: the answer comes once they are gone.
                if (platform.usb)
                    usb_unplug_all();
                if (platform.sockets)
                    socket_unplug_all();
                send_all(fd, answer);
                const char byte = 1;
                if (write(platform.quit[1], &byte, 1) < 0)
                    perror("simboard: ending");
            } else if (!send_all(fd, answer)) {
                break;
            }
        }
    }
    close(fd);
}

// Takes a control connection from a process of the server's own user or root, and no other.
void accept_control(int listener)
{
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    ucred peer = {};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != geteuid() && peer.uid != 0)) {
        send_all(fd, "error not this server's user\n");
        close(fd);
        return;
    }
    std::thread(serve_control, fd).detach();
}

// Makes the listening control socket; a socket file that no server answers on any more (a
// killed one's) is replaced. The session's lock is held.
int listen_control(const sockaddr_un &address, std::string &error)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(address.sun_path);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        error = std::string("can't listen on ") + address.sun_path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    chmod(address.sun_path, 0600);
    return fd;
}

// Claims the session for this server: a lock beside its socket, held for the server's life.
bool claim_session(const sockaddr_un &address)
{
    const std::string path = std::string(address.sun_path, strlen(address.sun_path) - 4) + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// A descriptor that becomes readable when process pid ends; -1 when there is no such process.
int watch_parent(pid_t pid)
{
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    return fd >= 0 || errno != ENOSYS ? fd : -1;
}

bool read_file(const char *path, std::string &text)
{
    FILE *file = fopen(path, "rb");
    if (!file)
        return false;
    char chunk[4096];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, count);
    fclose(file);
    return true;
}

// Ends the server: its gadgets go first, then its socket.
[[noreturn]] void end_server(int code)
{
    if (platform.usb)
        usb_unplug_all();
    if (platform.sockets)
        socket_unplug_all();
    if (!platform.socket_path.empty())
        unlink(platform.socket_path.c_str());
    // Serving threads are mid-wait; ending the process closes every file at once.
    _exit(code);
}

// simboard ctl SESSION COMMAND...: prints the answer; exit code 0 when it was "ok".
int run_ctl(int argc, char **argv)
{
    std::string command;
    for (int i = 3; i < argc; ++i)
        command += (i > 3 ? " " : "") + std::string(argv[i]);
    sockaddr_un address;
    std::string error;
    if (!valid_session(argv[2]) || !socket_address(argv[2], address, error)) {
        fprintf(stderr, "simboard: no server for session %s%s%s\n", argv[2],
                error.empty() ? "" : ": ", error.c_str());
        return 1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        !send_all(fd, command + "\n")) {
        fprintf(stderr, "simboard: no server for session %s\n", argv[2]);
        return 1;
    }
    std::string text;
    char chunk[4096];
    while (sim_answer_end(text) == std::string::npos) {
        const ssize_t count = recv(fd, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            fprintf(stderr, "simboard: no server for session %s\n", argv[2]);
            return 1;
        }
        text.append(chunk, size_t(count));
    }
    close(fd);
    std::string answer;
    if (sim_split_answer(text, answer) == SIM_REFUSED) {
        fprintf(stderr, "error %s\n", answer.c_str());
        return 1;
    }
    fputs(answer.c_str(), stdout);
    return 0;
}

// simboard serve SESSION [--config FILE] [--record FILE] [--parent PID] [--usb | --sockets]
int run_serve(int argc, char **argv)
{
    server_session = argv[2];
    clock_gettime(CLOCK_MONOTONIC, &platform.start);
    if (!valid_session(server_session)) {
        fprintf(stderr, "simboard: a session is letters, digits and '._-': %s\n", argv[2]);
        return 2;
    }
    int parent = -1;
    const char *config = nullptr;
    for (int i = 3; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--usb" || option == "--sockets") {
            (option == "--usb" ? platform.usb : platform.sockets) = true;
            --i;   // takes no value
        } else if (i + 1 == argc) {
            fprintf(stderr, "simboard: %s needs a value\n", argv[i]);
            return 2;
        } else if (option == "--config") {
            config = argv[i + 1];
        } else if (option == "--record") {
            platform.record_file =
                open(argv[i + 1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (platform.record_file < 0) {
                fprintf(stderr, "simboard: can't open %s\n", argv[i + 1]);
                return 2;
            }
        } else if (option == "--parent") {
            parent = watch_parent(pid_t(strtol(argv[i + 1], nullptr, 10)));
            if (parent < 0) {
                fprintf(stderr, "simboard: no process %s\n", argv[i + 1]);
                return 2;
            }
        } else {
            fprintf(stderr, "simboard: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (platform.usb && platform.sockets) {
        fprintf(stderr, "simboard: --usb or --sockets, not both\n");
        return 2;
    }
    sockaddr_un address;
    std::string error;
    if (!socket_address(server_session, address, error) ||
        !control_directory(platform.directory, error)) {
        fprintf(stderr, "simboard: %s\n", error.c_str());
        return 2;
    }
    if (!claim_session(address)) {
        fprintf(stderr, "simboard: session %s is already served\n", argv[2]);
        return 2;
    }
    // The signals that end the server arrive on a descriptor of the main loop, so that it
    // removes its gadgets; every thread started after this inherits the mask.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
    if (signals < 0 || pipe2(platform.quit, O_CLOEXEC) != 0) {
        perror("simboard");
        return 2;
    }
    if (platform.usb && !usb_start(error)) {
        fprintf(stderr, "simboard: %s\n", error.c_str());
        return 2;
    }
    std::string text;
    if (config && !read_file(config, text)) {
        fprintf(stderr, "simboard: can't read %s\n", config);
        return 2;
    }
    int number = 0;
    if (config && !add_config_boards(text, number, error)) {
        fprintf(stderr, "simboard: %s:%d: %s", config, number, error.c_str());
        end_server(2);
    }
    if (!ways_make_devices(server_boards, error)) {
        fprintf(stderr, "simboard: %s\n", error.c_str());
        end_server(2);
    }
    const int listener = listen_control(address, error);
    if (listener < 0) {
        fprintf(stderr, "simboard: %s\n", error.c_str());
        end_server(2);
    }
    platform.socket_path = address.sun_path;

    pollfd ends[4] = {{listener, POLLIN, 0}, {signals, POLLIN, 0}, {platform.quit[0], POLLIN, 0},
                      {parent, POLLIN, 0}};
    for (;;) {
        if (poll(ends, parent >= 0 ? 4 : 3, -1) < 0 && errno != EINTR)
            break;
        if (ends[1].revents || ends[2].revents || (parent >= 0 && ends[3].revents))
            break;
        if (ends[0].revents)
            accept_control(listener);
    }
    end_server(0);
}

} // namespace

void server_lock()
{
    platform.lock.lock();
}

void server_unlock()
{
    platform.lock.unlock();
}

int64_t server_now_us()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec - platform.start.tv_sec) * 1000000 +
           (now.tv_nsec - platform.start.tv_nsec) / 1000;
}

void server_write_record(const std::string &line)
{
    if (platform.record_file >= 0 &&
        write(platform.record_file, line.data(), line.size()) != ssize_t(line.size()))
        perror("simboard: record file");
}

// A board's path is its gadget's directory, where the controller it is on shows in its device;
// or its socket.
std::string server_board_path(int index, int generation)
{
    if (platform.sockets)
        return socket_board_path(platform.directory, index, generation);
    char number[16];
    snprintf(number, sizeof number, "%02d", index);
    return "/sys/kernel/config/usb_gadget/kestrum-" + server_session + "-" + number;
}

bool server_same_path(const std::string &named, const std::string &path)
{
    return named == path;
}

bool ways_check_settings(const BoardModel &model, std::string &error)
{
    if (platform.sockets)
        return socket_check_settings(model, error);
    return !platform.usb || usb_check_settings(model, error);
}

void ways_board_plugged(Board &board)
{
    if (!board.ways)
        board.ways = new BoardWays();
}

bool ways_make_devices(const std::vector<Board *> &boards, std::string &error)
{
    if (platform.sockets)
        return socket_plug(boards, error);
    return !platform.usb || usb_plug(boards, error);
}

void ways_board_unplugged(Board &board, const std::string &device, bool was_plugged)
{
    if (platform.usb)
        usb_unplug(board);
    if (platform.sockets)
        socket_unplug(board);
}

// A gadget's identity and report lengths are those at its plug, as re-enumeration would have;
// its traffic follows at once.
void ways_settings_changed(Board &board, const BoardModel &before)
{
    if (platform.usb)
        usb_settings_changed(board, before);
}

int main(int argc, char **argv)
{
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "serve")
        return run_serve(argc, argv);
    if (mode == "ctl" && argc > 3)
        return run_ctl(argc, argv);
    fputs("usage: simboard serve SESSION [--config FILE] [--record FILE] [--parent PID]\n"
          "                     [--usb | --sockets]\n"
          "       simboard ctl SESSION COMMAND...\n",
          stderr);
    return 2;
}
