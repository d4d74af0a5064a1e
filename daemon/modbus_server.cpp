#include "modbus_server.h"

#include "daemon_log.h"
#include "listen_socket.h"
#include "modbus_map.h"
#include "modbus_units.h"

#include <modbus.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int HEADER_LENGTH = 7;                   // MBAP: transaction, protocol, length, unit
constexpr int MAX_FRAME = MODBUS_TCP_MAX_ADU_LENGTH;
// How long a write waits for the exchange that sends it: libkestrum's bound on a write and its
// reply on Linux (5.1 s and 1 s), with room; then the board is taken as not answering.
constexpr auto WRITE_WAIT = std::chrono::seconds(7);
// The addresses of a listen name that are served, at most (localhost is two).
constexpr int MAX_LISTENERS = 8;
// With no descriptor left to take a connection with, the connections are closed at once and
// told one line a window; with no spare descriptor either, the listeners rest this long.
constexpr auto REFUSED_WINDOW = std::chrono::seconds(10);
constexpr auto LISTEN_REST = std::chrono::seconds(1);
// At most this many connections are taken in one turn of the loop, so that a flood of them
// can't keep the clients waiting.
constexpr int ACCEPTS_PER_TURN = 64;

struct Client {
    int fd = -1;
    uint8_t frame[MAX_FRAME];
    int have = 0;                       // bytes of the frame read so far
    Clock::time_point last;             // the connect, or its last whole request
    bool waiting = false;               // a write, answered once the board has it
    bool on_config = false;             // its ticket is against config_done, else levels_done
    uint64_t ticket = 0;
    Clock::time_point deadline;
    std::string board;                  // the board it waits on
    char peer[64] = "";
};

struct Server {
    DaemonSettings settings;
    modbus_t *context = nullptr;        // the listening context; each reply goes out through it
    modbus_mapping_t *mapping = nullptr;
    int listeners[MAX_LISTENERS];
    int listener_count = 0;
    int spare = -1;                     // kept to take and close a connection when none is left
    Clock::time_point resting_until;    // the listeners are not polled before then
    Clock::time_point refused_since;    // the window of the connections refused
    int refused = 0;                    // in it, not yet told
    int wake = -1;                      // an eventfd: a board's exchange or presence, the stop
    std::vector<Client> clients;        // max_clients slots, made at the start
    std::vector<pollfd> polled;
    std::vector<int> polled_client;     // the client of each polled entry past the listeners
    int open_clients = 0;
    std::atomic<int> client_count{0};   // open_clients, for other threads
    bool full_told = false;
    std::atomic<bool> write_config{false};
    std::atomic<uint32_t> watchdog_s{0};   // [modbus] watchdog; 0 none
    bool watching = false;              // a request came since the watchdog last went off
    Clock::time_point last_request;     // of any client's, to any unit
    int waiting = 0;                    // clients waiting for a write: the server thread's
    std::atomic<bool> stopping{false};
    std::string board;                  // the board of the request in hand
    std::thread thread;
};

Server server;

int frame_length(const Client &client)
{
    return 6 + (client.frame[4] << 8 | client.frame[5]);
}

void close_client(Client &client, const char *why)
{
    log_verbose("modbus: %s: %s", client.peer, why);
    close(client.fd);
    client.fd = -1;
    client.have = 0;
    if (client.waiting)
        --server.waiting;
    client.waiting = false;
    server.client_count = --server.open_clients;
    if (server.full_told && server.open_clients < int(server.clients.size())) {
        log_line("modbus: taking connections again");
        server.full_told = false;
    }
}

// The frame in hand is done with: the next one is read.
void next_frame(Client &client)
{
    client.have = 0;
    client.last = Clock::now();
}

// The exception reply: the request's transaction and unit, its function with the high bit set
// and the code. Made here, not by libmodbus, which adds 0x80 to the function: a function of
// 0x80 or above would come back as an ordinary reply's (0x84 as 0x04).
void send_exception(Client &client, int exception)
{
    log_verbose("modbus: %s: unit %u function 0x%02x: exception 0x%02x", client.peer,
                client.frame[6], client.frame[7], exception);
    const uint8_t reply[9] = {client.frame[0], client.frame[1], 0, 0, 0, 3, client.frame[6],
                              uint8_t(client.frame[7] | 0x80), uint8_t(exception)};
    if (send(client.fd, reply, sizeof reply, MSG_NOSIGNAL) != ssize_t(sizeof reply))
        return close_client(client, "the reply could not be sent; closed");
    next_frame(client);
}

void send_reply(Client &client, const BoardState &state)
{
    fill_mapping(state, server.mapping);
    modbus_set_socket(server.context, client.fd);
    if (modbus_reply(server.context, client.frame, frame_length(client), server.mapping) < 0)
        return close_client(client, "the reply could not be sent; closed");
    next_frame(client);
}

// A write asked of the board: the reply waits for the exchange that sends it.
void wait_for_board(Client &client, bool on_config, uint64_t ticket)
{
    client.waiting = true;
    client.on_config = on_config;
    client.ticket = ticket;
    client.deadline = Clock::now() + WRITE_WAIT;
    client.board = server.board;
    ++server.waiting;
}

// Serves the whole frame in hand: a unit with no board 0x0A, one absent 0x0B, else the map.
void serve_request(Client &client)
{
    server.last_request = Clock::now();
    server.watching = true;
    const uint8_t unit = client.frame[6];
    const uint8_t *pdu = client.frame + HEADER_LENGTH;
    const int pdu_length = frame_length(client) - HEADER_LENGTH;
    BoardState state;
    if (!board_of_unit(unit, server.board))
        return send_exception(client, MODBUS_EXCEPTION_GATEWAY_PATH);
    if (!board_state_named(server.board, state)) {
        // Owning every board, one seen before may come again; else it is not among them.
        return send_exception(client, owns_every_board() ? MODBUS_EXCEPTION_GATEWAY_TARGET
                                                         : MODBUS_EXCEPTION_GATEWAY_PATH);
    }
    if (!state.present) {
        if (reads_presence_alone(pdu, pdu_length))
            return send_reply(client, state);
        return send_exception(client, MODBUS_EXCEPTION_GATEWAY_TARGET);
    }
    const MapRequest request = map_request(pdu, pdu_length, state, server.write_config);
    if (request.exception)
        return send_exception(client, request.exception);
    if (request.read)
        return send_reply(client, state);
    uint64_t ticket = 0;
    if (request.levels) {
        // Both ports of one request in one exchange.
        LevelSet set;
        for (int port = 0; port < 2; ++port) {
            set.mask[port] = request.mask[port];
            set.levels[port] = request.values[port];
            set.lines[port] = request.lines ? request.mask[port] : 0;
        }
        set.pulses = request.lines;   // a coil ON of a pulse line starts its pulse
        set.answered = true;          // a write answered 0x0B never reaches the board later
        const SetResult result = board_set(server.board, set, &ticket);
        if (result == SET_INTERLOCK) {
            log_verbose("modbus: %s: unit %u: the write would turn two lines of an interlock ON",
                        client.peer, unit);
            return send_exception(client, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        }
        if (result != SET_DONE)
            return send_exception(client, MODBUS_EXCEPTION_GATEWAY_TARGET);
    }
    for (int port = 0; port < 2; ++port)
        for (int line = 0; line < 8; ++line)
            if (request.resets[port] & (1u << line))
                board_reset_count(server.board, port, line);
    // A reset alone is done at once: the counts are the table's, not the board's.
    if (!request.levels && !request.config)
        return send_reply(client, state);
    if (request.config &&
        board_write_config(server.board, request.j1_direction, request.j2_direction,
                           request.pullup, &ticket) != SET_DONE)
        return send_exception(client, MODBUS_EXCEPTION_GATEWAY_TARGET);
    log_verbose("modbus: %s: unit %u function 0x%02x: a write of board %s", client.peer, unit,
                pdu[0], server.board.c_str());
    wait_for_board(client, request.config, ticket);
}

// Answers each write whose board has sent it, or is gone, or has not within the wait.
void check_waiting(Clock::time_point now)
{
    for (Client &client : server.clients) {
        if (client.fd < 0 || !client.waiting)
            continue;
        BoardState state;
        const bool owned = board_state_named(client.board, state);
        const uint64_t done = client.on_config ? state.config_done : state.levels_done;
        if (owned && done >= client.ticket) {
            client.waiting = false;
            --server.waiting;
            send_reply(client, state);
        } else if (!owned || !state.present || now > client.deadline) {
            client.waiting = false;
            --server.waiting;
            send_exception(client, MODBUS_EXCEPTION_GATEWAY_TARGET);
        }
    }
}

// Reads what the client has sent of its frame, no further than the frame's end (the header
// first, then the rest at once when it is there), and serves the frame once it is whole. A
// header that is no Modbus TCP one closes the connection: the stream can't be followed past it.
void read_client(Client &client)
{
    for (;;) {
        const int wanted = client.have < HEADER_LENGTH ? HEADER_LENGTH : frame_length(client);
        const ssize_t got =
            recv(client.fd, client.frame + client.have, size_t(wanted - client.have), 0);
        if (got == 0)
            return close_client(client, "closed by the client");
        if (got < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                close_client(client, strerror(errno));
            return;
        }
        client.have += int(got);
        if (client.have == HEADER_LENGTH) {
            const int protocol = client.frame[2] << 8 | client.frame[3];
            const int length = client.frame[4] << 8 | client.frame[5];
            // The length counts the unit and the PDU, at most 253 bytes.
            if (protocol != 0 || length < 2 || length > MAX_FRAME - 6)
                return close_client(client, "not a Modbus TCP header; closed");
        }
        if (client.have >= HEADER_LENGTH && client.have == frame_length(client))
            return serve_request(client);
        if (client.have < wanted)
            return;   // the rest has not come yet
    }
}

// A connection refused for want of a descriptor: the first of a window is told at once, the
// rest counted and told when the window is over.
void tell_refused(Clock::time_point now)
{
    if (server.refused_since == Clock::time_point() || now - server.refused_since > REFUSED_WINDOW) {
        if (server.refused)
            log_line("modbus: %d more connections closed at once for want of a descriptor",
                     server.refused);
        log_line("modbus: no descriptor left to take a connection with (%s); connections are "
                 "closed at once until one is free (raise LimitNOFILE, or lower max_clients)",
                 strerror(EMFILE));
        server.refused_since = now;
        server.refused = 0;
        return;
    }
    ++server.refused;
}

// Takes what waits on a listener. Out of descriptors, a connection left in the backlog would wake
// the loop at once for ever: the spare descriptor is given up to take it and close it.
void take_connections(int listener)
{
    for (int taken = 0; taken < ACCEPTS_PER_TURN; ++taken) {
        sockaddr_storage address;
        socklen_t size = sizeof address;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&address), &size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EMFILE && errno != ENFILE)
                return;
            const Clock::time_point now = Clock::now();
            tell_refused(now);
            if (server.spare < 0) {
                server.resting_until = now + LISTEN_REST;
                return;
            }
            close(server.spare);
            const int closing = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (closing >= 0)
                close(closing);
            server.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
            continue;
        }
        auto free_slot = std::find_if(server.clients.begin(), server.clients.end(),
                                      [](const Client &client) { return client.fd < 0; });
        if (free_slot == server.clients.end()) {
            if (!server.full_told)
                log_line("modbus: %d clients connected, the most it serves; more are closed at "
                         "once", int(server.clients.size()));
            server.full_told = true;
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        Client &client = *free_slot;
        client.fd = fd;
        client.have = 0;
        client.waiting = false;
        client.last = Clock::now();
        char host[48] = "?", port[8] = "?";
        getnameinfo(reinterpret_cast<sockaddr *>(&address), size, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
        snprintf(client.peer, sizeof client.peer, "%s port %s", host, port);
        server.client_count = ++server.open_clients;
        log_verbose("modbus: %s: connected", client.peer);
    }
}

// The wait until the next idle timeout, write deadline or the listeners' rest, in ms; -1 when
// there is none: with no client the thread sleeps until a connection or the stop's wake.
// When the watchdog goes off; max when it is not watching.
Clock::time_point watchdog_due()
{
    const uint32_t watchdog = server.watchdog_s;
    if (!watchdog || !server.watching)
        return Clock::time_point::max();
    return server.last_request + std::chrono::seconds(watchdog);
}

// No request in the watchdog's time since the last: the boards go to their safe levels, once,
// until a request comes again.
void check_watchdog(Clock::time_point now)
{
    if (now < watchdog_due())
        return;
    server.watching = false;
    log_line("modbus: no request for %u s (watchdog); the boards go to their safe levels",
             unsigned(server.watchdog_s.load()));
    enter_safe_state(SAFE_WATCHDOG);
}

int next_timeout(Clock::time_point now)
{
    const auto idle = std::chrono::seconds(server.settings.modbus_idle_s);
    Clock::time_point next = watchdog_due();
    if (now < server.resting_until)
        next = std::min(next, server.resting_until);
    for (const Client &client : server.clients) {
        if (client.fd < 0)
            continue;
        next = std::min(next, client.waiting ? client.deadline : client.last + idle);
    }
    if (next == Clock::time_point::max())
        return -1;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return wait < 0 ? 0 : int(std::min<long long>(wait, 3600000)) + 1;
}

void run_server()
{
    pthread_setname_np(pthread_self(), "modbus");
    const auto idle = std::chrono::seconds(server.settings.modbus_idle_s);
    while (!server.stopping) {
        Clock::time_point now = Clock::now();
        server.polled[0] = {server.wake, POLLIN, 0};
        const short listening = now < server.resting_until ? 0 : POLLIN;
        for (int i = 0; i < server.listener_count; ++i)
            server.polled[size_t(1 + i)] = {server.listeners[i], listening, 0};
        const size_t first_client = size_t(1 + server.listener_count);
        size_t count = first_client;
        for (size_t i = 0; i < server.clients.size(); ++i) {
            const Client &client = server.clients[i];
            if (client.fd < 0)
                continue;
            // A client waiting for its write is not read meanwhile: one request at a time.
            server.polled[count] = {client.fd, short(client.waiting ? 0 : POLLIN), 0};
            server.polled_client[count++] = int(i);
        }
        const int ready = poll(server.polled.data(), count, next_timeout(now));
        if (ready < 0 && errno != EINTR) {
            log_line("modbus: poll failed: %s", strerror(errno));
            return;
        }
        if (server.polled[0].revents & POLLIN) {
            uint64_t events = 0;
            if (read(server.wake, &events, sizeof events) < 0 && errno != EAGAIN)
                log_verbose("modbus: wake: %s", strerror(errno));
        }
        now = Clock::now();
        check_watchdog(now);
        if (server.waiting > 0)
            check_waiting(now);
        for (size_t entry = first_client; entry < count; ++entry) {
            Client &client = server.clients[size_t(server.polled_client[entry])];
            if (client.fd != server.polled[entry].fd)
                continue;   // closed, and maybe taken by another, on the way here
            if (client.waiting)
                continue;
            // Idle by the last whole request: bytes that trickle in don't keep it.
            if (now - client.last > idle)
                close_client(client, "no whole request within the idle timeout; closed");
            else if (server.polled[entry].revents & (POLLIN | POLLHUP | POLLERR))
                read_client(client);
        }
        for (size_t entry = 1; entry < first_client; ++entry)
            if (server.polled[entry].revents & POLLIN)
                take_connections(server.polled[entry].fd);
    }
}

void close_listeners()
{
    for (int i = 0; i < server.listener_count; ++i)
        close(server.listeners[i]);
    server.listener_count = 0;
}

bool listen_on(const std::string &host, uint16_t port, int backlog)
{
    const int count = ::listen_on(host, port, backlog, server.listeners, MAX_LISTENERS, "modbus");
    server.listener_count = count < 0 ? 0 : count;
    return count > 0;
}

// As many descriptors as the clients need, where the hard limit allows: a descriptor short,
// the listener closes connections at once.
void fit_descriptor_limit(uint32_t clients)
{
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t needed = rlim_t(clients) + 64;
    if (limit.rlim_cur >= needed)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : std::min(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < needed)
        log_line("modbus: max_clients %u needs about %u descriptors, and this process may have "
                 "%u; connections past that are closed at once", unsigned(clients),
                 unsigned(needed), unsigned(limit.rlim_cur));
}

}  // namespace

bool start_modbus_units(const DaemonSettings &settings, std::string &error)
{
    start_units(settings.board_settings, settings.modbus_state_file);
    // The owners wake the server from the first board taken on.
    server.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (server.wake < 0) {
        error = std::string("modbus: can't start: ") + strerror(errno);
        return false;
    }
    return true;
}

bool start_modbus(const DaemonSettings &settings, std::string &error)
{
    server.settings = settings;
    server.write_config = settings.modbus_write_config;
    server.watchdog_s = settings.modbus_watchdog_s;
    const int backlog = int(std::min<uint32_t>(settings.modbus_clients, 64));
    uint16_t port = settings.modbus_port ? settings.modbus_port : MODBUS_PORT;
    fit_descriptor_limit(settings.modbus_clients);
    bool listening = listen_on(settings.modbus_host, port, backlog);
    if (!listening && errno == EACCES && !settings.modbus_port) {
        log_line("modbus: this user may not listen on port %u; port %u instead", unsigned(port),
                 unsigned(MODBUS_UNPRIVILEGED_PORT));
        port = MODBUS_UNPRIVILEGED_PORT;
        listening = listen_on(settings.modbus_host, port, backlog);
    }
    if (!listening) {
        error = "modbus: can't listen on " + settings.modbus_host + " port " +
                std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    // The replies go out through a context of libmodbus's, on each client's socket in turn.
    server.context = modbus_new_tcp_pi(settings.modbus_host.c_str(), std::to_string(port).c_str());
    server.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    server.mapping = modbus_mapping_new_start_address(0, COIL_TABLE, 0, COIL_COUNT, 0,
                                                      CONFIG_HOLDING_COUNT, 0,
                                                      INPUT_REGISTER_COUNT);
    if (!server.mapping || !server.context) {
        error = std::string("modbus: can't start: ") + strerror(errno);
        close_listeners();
        return false;
    }
    server.clients = std::vector<Client>(settings.modbus_clients);
    server.polled.resize(settings.modbus_clients + 1 + size_t(server.listener_count));
    server.polled_client.resize(server.polled.size());
    log_line("modbus: listening on %s port %u, at most %u clients, idle ones closed after %u s%s",
             settings.modbus_host.c_str(), unsigned(port), unsigned(settings.modbus_clients),
             unsigned(settings.modbus_idle_s),
             settings.modbus_write_config ? "; the configuration may be written" : "");
    server.thread = std::thread(run_server);
    return true;
}

void update_modbus(const DaemonSettings &settings)
{
    set_fixed_units(settings.board_settings);
    server.write_config = settings.modbus_write_config;
    server.watchdog_s = settings.modbus_watchdog_s;
    // The server's wait is worked out again for the new watchdog.
    const uint64_t one = 1;
    if (server.wake >= 0 && write(server.wake, &one, sizeof one) < 0 && errno != EAGAIN)
        log_verbose("modbus: wake: %s", strerror(errno));
    const DaemonSettings &was = server.settings;
    if (settings.modbus != was.modbus || settings.modbus_host != was.modbus_host ||
        settings.modbus_port != was.modbus_port || settings.modbus_clients != was.modbus_clients ||
        settings.modbus_idle_s != was.modbus_idle_s ||
        settings.modbus_state_file != was.modbus_state_file)
        log_line("SIGHUP: changes of [modbus] but write_config and watchdog take effect at the "
                 "next start");
}

// Woken whatever the count of writes waiting: a write is counted only after its set has woken
// the owner, which may be done by then.
int modbus_client_count()
{
    return server.client_count;
}

void modbus_board_changed(BoardSlot &slot, const BoardState &state, const BoardChange &change)
{
    if (change.presence && state.present)
        unit_of_board(board_name(slot));
    else if (change.presence)
        board_left(board_name(slot));
    if (change.done || change.presence) {
        const uint64_t one = 1;
        if (write(server.wake, &one, sizeof one) < 0 && errno != EAGAIN)
            log_verbose("modbus: wake: %s", strerror(errno));
    }
}

void stop_modbus()
{
    if (!server.thread.joinable()) {
        close_listeners();
        if (server.wake >= 0)
            close(server.wake);
        server.wake = -1;
        return;
    }
    server.stopping = true;
    const uint64_t one = 1;
    if (write(server.wake, &one, sizeof one) < 0)
        log_verbose("modbus: wake: %s", strerror(errno));
    server.thread.join();
    for (Client &client : server.clients)
        if (client.fd >= 0)
            close(client.fd);
    close_listeners();
    close(server.wake);
    if (server.spare >= 0)
        close(server.spare);
    server.wake = server.spare = -1;
    // The context's socket is a client's, closed above: freed without modbus_close.
    modbus_free(server.context);
    modbus_mapping_free(server.mapping);
    server.context = nullptr;
    server.mapping = nullptr;
}
