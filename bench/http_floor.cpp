// The web server's floor for kestrumd's figures (bench/kestrumd_web.py): libmicrohttpd with the
// daemon's own flags and options (daemon/http_server.cpp: one internal polling thread, epoll,
// suspend and resume allowed, the same limits), answering every GET with a fixed body from a
// file and the headers that kestrumd's state answers carry, and doing nothing else.
//   bench_http_floor PORT BODY_FILE CLIENTS PER_IP TIMEOUT_S
// Serves 127.0.0.1:PORT until SIGTERM or SIGINT.
#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t CONNECTION_MEMORY = 32 * 1024;

const char CSP[] = "default-src 'self'; script-src 'self'; style-src 'self'; "
                   "img-src 'self' data:; connect-src 'self'; object-src 'none'; "
                   "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

std::string body;
std::atomic<int> clients{0};

MHD_Result on_request(void *, MHD_Connection *connection, const char *, const char *,
                      const char *, const char *, size_t *, void **context)
{
    // As libmicrohttpd's minimal example: the first call has the headers only, and answers
    // nothing; one made then is sent before the request is read through, and costs much more.
    static int seen;
    if (!*context) {
        *context = &seen;
        return MHD_YES;
    }
    *context = nullptr;
    MHD_Response *response = MHD_create_response_from_buffer(
        body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "application/json");
    MHD_add_response_header(response, "Content-Security-Policy", CSP);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
    MHD_add_response_header(response, "Cross-Origin-Opener-Policy", "same-origin");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

void on_completed(void *, MHD_Connection *, void **, MHD_RequestTerminationCode) {}

void on_connection(void *, MHD_Connection *, void **, MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        ++clients;
    else
        --clients;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: bench_http_floor PORT BODY_FILE CLIENTS PER_IP TIMEOUT_S\n");
        return 2;
    }
    FILE *file = fopen(argv[2], "rb");
    if (!file) {
        perror(argv[2]);
        return 1;
    }
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;)
        body.append(chunk, got);
    fclose(file);
    const unsigned limit = unsigned(atoi(argv[3]));
    // As the daemon listens (daemon/listen_socket.cpp), and hands the socket to the library.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, int(limit < 64 ? limit : 64)) != 0) {
        perror("bench_http_floor: listen");
        return 1;
    }
    // Blocked before the library's thread starts, so that only sigwait() takes them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    MHD_Daemon *daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME |
            MHD_USE_ERROR_LOG,
        0, nullptr, nullptr, on_request, nullptr,
        MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, limit,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(atoi(argv[4])),
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(atoi(argv[5])),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, on_connection, nullptr,
        MHD_OPTION_END);
    if (!daemon) {
        fprintf(stderr, "bench_http_floor: libmicrohttpd did not start\n");
        return 1;
    }
    int which = 0;
    sigwait(&stops, &which);
    MHD_stop_daemon(daemon);
    return 0;
}
