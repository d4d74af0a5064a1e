#include "socket_boards.h"

#include "server_record.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace {

// The settings that only the stand-ins act on.
const struct {
    const char *name;
    int BoardModel::*field;
    int none;
} STANDIN_ONLY[] = {
    {"noopen", &BoardModel::noopen, 0},           {"detail_fail", &BoardModel::detail_fail, 0},
    {"size_query", &BoardModel::size_query, -1},  {"caps_fail", &BoardModel::caps_fail, 0},
    {"short_write", &BoardModel::short_write, 0}, {"short_read", &BoardModel::short_read, 0},
};

struct SocketConnection {
    int fd;                  // -1 once its thread has closed it
    bool ended = false;
    std::thread serving;
};

// One board's socket while it is plugged in.
struct SocketWay {
    std::string path;
    BoardModel made;         // identity and report lengths as at the plug
    int listener = -1;
    int wake[2] = {-1, -1};  // a byte on it ends every thread of the board
    std::thread accepting;
    std::mutex lock;         // guards connections and each one's fd
    std::vector<SocketConnection *> connections;
};

std::mutex ways_lock;
std::map<Board *, SocketWay *> ways;
std::vector<std::string> lock_files;   // made at first plug, removed when the server ends

// The identity packet that a connection starts with.
std::string hello_of(const Board &board, const BoardModel &made)
{
    char text[256];
    snprintf(text, sizeof text,
             "kestrum-sim vid=0x%04X pid=0x%04X inlen=%d outlen=%d port=sim%02d%s serial=",
             made.vid, made.pid, made.inlen, made.outlen, board.index,
             board.generation ? ("." + std::to_string(board.generation)).c_str() : "");
    return text + made.serial;
}

// Waits until fd is readable (1) or the board is unplugged (-1); timeout_ms -1 waits for ever,
// and 0 comes back when it ran out.
int wait_readable(int fd, int wake, int timeout_ms)
{
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        const int count = poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return 0;
        return fds[0].revents ? -1 : 1;
    }
}

// Answers the output reports of one connection until its client goes or the board is
// unplugged. A reply that finds the client's queue full is lost, as a device's would be.
void serve_connection(Board *board, SocketWay *way, SocketConnection *connection)
{
    uint8_t buffer[4097];
    std::vector<Report> replies;
    for (;;) {
        if (wait_readable(connection->fd, way->wake[0], -1) < 0)
            break;
        const ssize_t count = recv(connection->fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        const Report output(buffer, buffer + count);
        server_lock();
        record_event(board->index, "out", &output);
        answer_report(output, server_now_us(), board->model, replies);
        const int delay = board->model.delay_ms;
        server_unlock();
        if (delay > 0 && wait_readable(-1, way->wake[0], delay) < 0)
            break;
        for (const Report &reply : replies)
            send(connection->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::lock_guard<std::mutex> hold(way->lock);
    close(connection->fd);
    connection->fd = -1;
    connection->ended = true;
}

// Ends the threads of connections whose client has gone: a poller that connects again and
// again (discovery) leaves nothing behind. way's lock is held.
void reap_connections(SocketWay &way)
{
    for (size_t i = 0; i < way.connections.size();) {
        SocketConnection *connection = way.connections[i];
        if (!connection->ended) {
            ++i;
            continue;
        }
        connection->serving.join();
        delete connection;
        way.connections.erase(way.connections.begin() + long(i));
    }
}

void accept_connections(Board *board, SocketWay *way)
{
    for (;;) {
        if (wait_readable(way->listener, way->wake[0], -1) < 0)
            return;
        const int fd = accept4(way->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        server_lock();
        const std::string hello = hello_of(*board, way->made);
        server_unlock();
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        std::lock_guard<std::mutex> hold(way->lock);
        reap_connections(*way);
        SocketConnection *connection = new SocketConnection();
        connection->fd = fd;
        connection->serving = std::thread(serve_connection, board, way, connection);
        way->connections.push_back(connection);
    }
}

// Makes the board's listening socket and starts taking connections; false with the reason.
bool listen_board(Board *board, SocketWay *way, std::string &error)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (way->path.size() >= sizeof address.sun_path) {
        error = "too long a socket path " + way->path;
        return false;
    }
    memcpy(address.sun_path, way->path.c_str(), way->path.size() + 1);
    way->listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    unlink(way->path.c_str());
    if (way->listener < 0 || pipe2(way->wake, O_CLOEXEC) != 0 ||
        bind(way->listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(way->listener, 16) != 0) {
        error = "can't listen on " + way->path + ": " + strerror(errno);
        return false;
    }
    chmod(way->path.c_str(), 0600);
    const std::string lock_file = way->path + ".lock";
    const int lock = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        error = "can't make " + lock_file + ": " + strerror(errno);
        return false;
    }
    close(lock);
    {
        std::lock_guard<std::mutex> hold(ways_lock);
        if (std::find(lock_files.begin(), lock_files.end(), lock_file) == lock_files.end())
            lock_files.push_back(lock_file);
    }
    way->accepting = std::thread(accept_connections, board, way);
    return true;
}

// Ends every thread of a board's socket and frees it. The board is no longer in ways.
void close_way(SocketWay *way)
{
    if (way->wake[1] >= 0 && write(way->wake[1], "x", 1) < 0)
        perror("simboard: ending a board's socket");
    if (way->accepting.joinable())
        way->accepting.join();
    {
        std::lock_guard<std::mutex> hold(way->lock);
        for (SocketConnection *connection : way->connections)
            if (connection->fd >= 0)
                shutdown(connection->fd, SHUT_RDWR);
    }
    for (SocketConnection *connection : way->connections) {
        connection->serving.join();
        delete connection;
    }
    for (int fd : {way->listener, way->wake[0], way->wake[1]})
        if (fd >= 0)
            close(fd);
    unlink(way->path.c_str());
    delete way;
}

}  // namespace

std::string socket_board_path(const std::string &directory, int index, int generation)
{
    char number[16];
    snprintf(number, sizeof number, "%02d", index);
    return directory + "/" + server_session + "." + number +
           (generation ? "." + std::to_string(generation) : "") + ".board";
}

bool socket_check_settings(const BoardModel &model, std::string &error)
{
    for (const auto &setting : STANDIN_ONLY)
        if (model.*setting.field != setting.none) {
            error = std::string(setting.name) + " acts on the stand-ins only";
            return false;
        }
    return true;
}

bool socket_plug(const std::vector<Board *> &boards, std::string &error)
{
    bool plugged = true;
    for (Board *board : boards) {
        server_lock();
        const bool wanted = board->plugged && board->device.empty();
        SocketWay *way = wanted ? new SocketWay() : nullptr;
        if (way) {
            way->path = board->path;
            way->made = board->model;
        }
        server_unlock();
        if (!way)
            continue;
        std::string why;
        if (!listen_board(board, way, why)) {
            close_way(way);
            if (plugged)
                error = "board " + std::to_string(board->index) + ": " + why;
            plugged = false;
            continue;
        }
        {
            std::lock_guard<std::mutex> hold(ways_lock);
            ways[board] = way;
        }
        server_lock();
        board->device = way->path;
        server_unlock();
    }
    return plugged;
}

void socket_unplug(Board &board)
{
    SocketWay *way = nullptr;
    {
        std::lock_guard<std::mutex> hold(ways_lock);
        const auto found = ways.find(&board);
        if (found == ways.end())
            return;
        way = found->second;
        ways.erase(found);
    }
    close_way(way);
}

void socket_unplug_all()
{
    for (;;) {
        Board *board = nullptr;
        {
            std::lock_guard<std::mutex> hold(ways_lock);
            if (ways.empty())
                break;
            board = ways.begin()->first;
        }
        socket_unplug(*board);
    }
    std::lock_guard<std::mutex> hold(ways_lock);
    for (const std::string &file : lock_files)
        unlink(file.c_str());
    lock_files.clear();
}
