#include "http_server.h"

#include "daemon_log.h"
#include "http_api.h"
#include "http_metrics.h"
#include "listen_socket.h"
#include "mqtt_bridge.h"
#include "mqtt_topics.h"

#include <cjson/cJSON.h>
#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MAX_LISTENERS = 8;
// The largest body read: a board's set at most.
constexpr size_t MAX_BODY = BOARD_SET_MAX;
// How long a change waits for the exchange that sends it (as a Modbus write does).
constexpr auto CHANGE_WAIT = std::chrono::seconds(7);
// Memory per connection, for its headers and buffers: a request with more is refused (431).
constexpr size_t CONNECTION_MEMORY = 32 * 1024;
// The most of the event stream put together at a time for one client.
constexpr size_t STREAM_CHUNK = 16 * 1024;

const char CSP[] = "default-src 'self'; script-src 'self'; style-src 'self'; "
                   "img-src 'self' data:; connect-src 'self'; object-src 'none'; "
                   "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// One request, from its headers to its end.
struct Request {
    MHD_Connection *connection = nullptr;
    bool checked = false;          // its headers were checked (and it answered, but a change)
    bool change = false;           // a POST of the API, whose body is read
    std::string path;              // below /api/boards/, for a change
    std::string body;
    bool too_large = false;
    bool suspended = false;        // in server.suspended; the lock guards it
    // A change waiting for its ticket, and its answer once it has one.
    bool waiting = false;
    std::string board;
    uint64_t ticket = 0;
    Clock::time_point deadline;
    int status = 0;
    std::string error;
    // An event stream: the next event to send, and what is put together but not sent yet.
    bool stream = false;
    uint64_t next = 1;
    std::string out;
    size_t out_at = 0;
    Clock::time_point last_sent;
};

struct Server {
    DaemonSettings settings;
    MHD_Daemon *daemons[MAX_LISTENERS] = {};
    int listeners[MAX_LISTENERS];
    int daemon_count = 0;
    std::string cert, key;         // PEM, read at the start
    std::string authorization;     // the Authorization header wanted; "" none
    bool basic = false;            // a password (HTTP Basic) over the page too, not a token
    bool loopback = false;
    std::atomic<int> clients{0};
    std::chrono::milliseconds keepalive{15000};
    int wake = -1;                 // an eventfd: an event, a ticket done, the stop
    std::mutex lock;               // guards suspended and each request's suspended
    std::vector<Request *> suspended;
    bool stopping = false;         // under the lock
    bool mqtt_was = false;         // the broker's connection as the last daemon event told it
    std::thread thread;
};

Server server;

void wake_server()
{
    const uint64_t one = 1;
    if (server.wake >= 0 && write(server.wake, &one, sizeof one) < 0 && errno != EAGAIN) {
        // Full at 2^64 - 2: it is woken anyway.
    }
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether host[:port] (a Host header, or an Origin's authority) is the daemon's own: its port
// (or none where the scheme's default is it), and as the host an IP address, which no DNS
// rebinding can be, the listen name, localhost on loopback, or a name configured.
bool own_authority(const std::string &authority)
{
    std::string host = authority, port;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        port = close + 1 < host.size() && host[close + 1] == ':' ? host.substr(close + 2) : "";
        if (close + 1 < host.size() && host[close + 1] != ':')
            return false;
        host = host.substr(1, close - 1);
    } else if (host.find(':') != std::string::npos) {
        if (host.find(':') != host.rfind(':'))
            return false;
        port = host.substr(host.find(':') + 1);
        host.erase(host.find(':'));
    }
    const unsigned own = server.settings.http_port;
    const unsigned given = port.empty() ? (server.cert.empty() ? 80u : 443u)
                                        : unsigned(atoi(port.c_str()));
    if (given != own || (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos))
        return false;
    host = lower(host);
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1 ||
        inet_pton(AF_INET6, host.c_str(), address) == 1)
        return true;
    if (host == lower(server.settings.http_host) || (server.loopback && host == "localhost"))
        return true;
    for (const std::string &name : server.settings.http_names)
        if (host == lower(name))
            return true;
    return false;
}

// An Origin is the daemon's own: its scheme and its authority.
bool own_origin(const std::string &origin)
{
    const std::string scheme = server.cert.empty() ? "http://" : "https://";
    return origin.compare(0, scheme.size(), scheme) == 0 &&
           own_authority(origin.substr(scheme.size()));
}

// Compared in a time that does not tell how much of it matched.
bool same_secret(const char *given, const std::string &wanted)
{
    const size_t length = given ? strlen(given) : 0;
    unsigned char differ = length != wanted.size();
    for (size_t i = 0; i < wanted.size(); ++i)
        differ |= (i < length ? given[i] : 0) ^ wanted[i];
    return given && !differ;
}

std::string base64(const std::string &text)
{
    static const char DIGITS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string coded;
    for (size_t i = 0; i < text.size(); i += 3) {
        uint32_t group = uint32_t(uint8_t(text[i])) << 16;
        if (i + 1 < text.size())
            group |= uint32_t(uint8_t(text[i + 1])) << 8;
        if (i + 2 < text.size())
            group |= uint8_t(text[i + 2]);
        coded += DIGITS[group >> 18 & 63];
        coded += DIGITS[group >> 12 & 63];
        coded += i + 1 < text.size() ? DIGITS[group >> 6 & 63] : '=';
        coded += i + 2 < text.size() ? DIGITS[group & 63] : '=';
    }
    return coded;
}

// The headers of every answer; state (the API's, /metrics) is never cached.
void add_headers(MHD_Response *response, bool state)
{
    MHD_add_response_header(response, "Content-Security-Policy", CSP);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
    MHD_add_response_header(response, "Cross-Origin-Opener-Policy", "same-origin");
    MHD_add_response_header(response, "Cache-Control", state ? "no-store" : "no-cache");
    if (!server.cert.empty())
        MHD_add_response_header(response, "Strict-Transport-Security", "max-age=31536000");
}

MHD_Result send_text(MHD_Connection *connection, unsigned status, const std::string &text,
                     const char *type, const char *allow = nullptr)
{
    MHD_Response *response = MHD_create_response_from_buffer(text.size(),
                                                             const_cast<char *>(text.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, "Content-Type", type);
    add_headers(response, true);
    if (allow)
        MHD_add_response_header(response, "Allow", allow);
    if (status == MHD_HTTP_UNAUTHORIZED)
        MHD_add_response_header(response, "WWW-Authenticate",
                                server.basic ? "Basic realm=\"kestrumd\", charset=\"UTF-8\""
                                             : "Bearer realm=\"kestrumd\"");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result send_json(MHD_Connection *connection, unsigned status, const std::string &json)
{
    return send_text(connection, status, json, "application/json");
}

MHD_Result send_error(MHD_Connection *connection, unsigned status, const std::string &why,
                      const char *allow = nullptr)
{
    cJSON *object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "error", why.c_str());
    char *printed = cJSON_PrintUnformatted(object);
    const std::string text = printed;
    cJSON_free(printed);
    cJSON_Delete(object);
    log_verbose("http: %u: %s", status, why.c_str());
    return send_text(connection, status, text, "application/json", allow);
}

const char *header(MHD_Connection *connection, const char *name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// The content type of a file by its extension.
const char *content_type(const std::string &path)
{
    static const struct {
        const char *extension, *type;
    } TYPES[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},          {".svg", "image/svg+xml"},
        {".png", "image/png"},                   {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},                 {".txt", "text/plain; charset=utf-8"},
        {".woff2", "font/woff2"},                {".webmanifest", "application/manifest+json"},
    };
    for (const auto &known : TYPES) {
        const size_t length = strlen(known.extension);
        if (path.size() > length && path.compare(path.size() - length, length, known.extension) == 0)
            return known.type;
    }
    return "application/octet-stream";
}

// Opens a file below the files' folder, never above it (no "..", no symbolic link out of it);
// -1 when there is none such.
int open_below(const std::string &relative)
{
    const int folder = open(server.settings.http_files.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return -1;
    open_how how = {};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = int(syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS)   // a kernel before 5.6: no link followed at all
        fd = openat(folder, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    close(folder);
    return fd;
}

// A file of the page: a name of letters, digits and "._-/", no part starting with '.'.
MHD_Result send_file(MHD_Connection *connection, const std::string &url)
{
    std::string relative = url == "/" ? "index.html" : url.substr(1);
    bool good = !relative.empty() && relative.back() != '/' &&
                relative.find("//") == std::string::npos && relative[0] != '.' &&
                relative.find("/.") == std::string::npos;
    for (char c : relative)
        good = good && (isalnum(static_cast<unsigned char>(c)) || strchr("._-/", c));
    const int fd = good ? open_below(relative) : -1;
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0)
            close(fd);
        return send_error(connection, MHD_HTTP_NOT_FOUND, "no such file");
    }
    MHD_Response *response = MHD_create_response_from_fd(uint64_t(info.st_size), fd);
    if (!response) {
        close(fd);
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", content_type(relative));
    add_headers(response, false);
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

// Suspends the request's connection until the server's thread resumes it. The lock is held.
void suspend(Request &request)
{
    request.suspended = true;
    server.suspended.push_back(&request);
    MHD_suspend_connection(request.connection);
}

// Resumes a suspended request. The lock is held.
void resume(Request &request)
{
    request.suspended = false;
    server.suspended.erase(std::find(server.suspended.begin(), server.suspended.end(), &request));
    MHD_resume_connection(request.connection);
}

// The event stream's next bytes: what is put together, else the events that came, else a
// keep-alive comment when one is due; with nothing to send the connection is suspended until
// the ring has more.
ssize_t read_stream(void *context, uint64_t, char *buffer, size_t max)
{
    Request &request = *static_cast<Request *>(context);
    for (;;) {
        if (request.out_at < request.out.size()) {
            const size_t count = std::min(max, request.out.size() - request.out_at);
            memcpy(buffer, request.out.data() + request.out_at, count);
            request.out_at += count;
            request.last_sent = Clock::now();
            return ssize_t(count);
        }
        request.out.clear();
        request.out_at = 0;
        while (request.out.size() < STREAM_CHUNK) {
            const EventRead read = read_event(request.next, request.out);
            if (read == EVENT_READ) {
                ++request.next;
                continue;
            }
            if (read == EVENT_GONE) {
                // Fallen behind the ring: everything anew, as at a connect.
                uint64_t last = 0;
                snapshot_events(request.out, last);
                request.next = last + 1;
            }
            break;
        }
        if (!request.out.empty())
            continue;
        if (Clock::now() - request.last_sent >= server.keepalive) {
            request.out = ": keep-alive\n\n";
            continue;
        }
        std::lock_guard<std::mutex> hold(server.lock);
        if (server.stopping)
            return MHD_CONTENT_READER_END_OF_STREAM;
        if (last_event() >= request.next)
            continue;   // came meanwhile
        suspend(request);
        return 0;
    }
}

MHD_Result start_stream(MHD_Connection *connection, Request &request)
{
    request.stream = true;
    const uint64_t last = event_of_id(header(connection, "Last-Event-ID"));
    const uint64_t now = last_event();
    // A reconnect from an event of this run still held (or the last one) is sent what came
    // after it; any other is sent everything, as a first connect is.
    if (last && last <= now && now - last < EVENT_RING_SIZE) {
        request.next = last + 1;
    } else {
        uint64_t snapshot = 0;
        snapshot_events(request.out, snapshot);
        request.next = snapshot + 1;
    }
    request.last_sent = Clock::now();
    MHD_Response *response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, read_stream, &request, nullptr);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    add_headers(response, true);
    MHD_add_response_header(response, "X-Accel-Buffering", "no");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

// The routes of GET below /api/ and /metrics, and whether path is one of them.
enum Route { ROUTE_NONE, ROUTE_BOARDS, ROUTE_BOARD, ROUTE_DAEMON, ROUTE_EVENTS, ROUTE_METRICS };
Route route_of(const std::string &url)
{
    if (url == "/api/boards")
        return ROUTE_BOARDS;
    if (url == "/api/daemon")
        return ROUTE_DAEMON;
    if (url == "/api/events")
        return ROUTE_EVENTS;
    if (url == "/metrics")
        return ROUTE_METRICS;
    const std::string prefix = "/api/boards/";
    if (url.compare(0, prefix.size(), prefix) == 0 && url.size() > prefix.size() &&
        url.find('/', prefix.size()) == std::string::npos)
        return ROUTE_BOARD;
    return ROUTE_NONE;
}

// A GET (or HEAD) of the API or /metrics.
MHD_Result send_state(MHD_Connection *connection, Request &request, Route route,
                      const std::string &url)
{
    switch (route) {
    case ROUTE_BOARDS:
        return send_json(connection, MHD_HTTP_OK, boards_json());
    case ROUTE_DAEMON:
        return send_json(connection, MHD_HTTP_OK, daemon_json());
    case ROUTE_METRICS:
        return send_text(connection, MHD_HTTP_OK, metrics_text(),
                         "text/plain; version=0.0.4; charset=utf-8");
    case ROUTE_EVENTS:
        return start_stream(connection, request);
    default:
        break;
    }
    const std::string name = url.substr(strlen("/api/boards/"));
    std::string text;
    if (!board_json(name, text))
        return send_error(connection, MHD_HTTP_NOT_FOUND, "no board " + name);
    return send_json(connection, MHD_HTTP_OK, text);
}

// The checks of a request's headers, in order: Host, Origin, access, the path and its method,
// and for a change its type and size; any other request is answered here. A change that
// passes is left to read its body.
MHD_Result check_headers(MHD_Connection *connection, Request &request, const std::string &url,
                         const std::string &method)
{
    const char *host = header(connection, MHD_HTTP_HEADER_HOST);
    if (!host || !own_authority(host))
        return send_error(connection, MHD_HTTP_FORBIDDEN,
                          std::string("Host '") + (host ? host : "") +
                              "' is not this daemon's (see [http] names)");
    const char *origin = header(connection, "Origin");
    if (origin && !own_origin(origin))
        return send_error(connection, MHD_HTTP_FORBIDDEN,
                          std::string("Origin '") + origin + "' is not this daemon's");
    const bool api = url.compare(0, 5, "/api/") == 0 || url == "/api" || url == "/metrics";
    if ((api || server.basic) && !server.authorization.empty() &&
        !same_secret(header(connection, MHD_HTTP_HEADER_AUTHORIZATION), server.authorization))
        return send_error(connection, MHD_HTTP_UNAUTHORIZED,
                          server.basic ? "a user and password are needed"
                                       : "the token is needed (Authorization: Bearer TOKEN)");
    const bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
    const std::string prefix = "/api/boards/";
    const bool change_path = url.compare(0, prefix.size(), prefix) == 0 &&
                             is_change_path(url.substr(prefix.size()));
    if (change_path && method != MHD_HTTP_METHOD_POST)
        return send_error(connection, 405, "POST only", "POST");
    if (api && !change_path) {
        const Route route = route_of(url);
        if (route == ROUTE_NONE)
            return send_error(connection, MHD_HTTP_NOT_FOUND, "no such path");
        if (!get)
            return send_error(connection, 405, "GET only", "GET, HEAD");
        return send_state(connection, request, route, url);
    }
    if (!change_path) {
        if (!get)
            return send_error(connection, 405, "GET only", "GET, HEAD");
        return send_file(connection, url);
    }
    // A change: JSON, which a page of another site can't send without the daemon's leave.
    const char *type = header(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
    std::string kind = lower(type ? type : "");
    kind = kind.substr(0, kind.find(';'));
    kind.erase(kind.find_last_not_of(" \t") + 1);
    if (kind != "application/json")
        return send_error(connection, 415,
                          "a change is JSON (Content-Type: application/json); nothing changed");
    const char *length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length && strtoull(length, nullptr, 10) > MAX_BODY)
        return send_error(connection, 413,
                          "longer than " + std::to_string(MAX_BODY) + " bytes; nothing changed");
    request.change = true;
    request.path = url.substr(prefix.size());
    return MHD_YES;
}

// The change, its body read whole: answered at once, or once its ticket is done.
MHD_Result take_change(MHD_Connection *connection, Request &request)
{
    if (request.too_large)
        return send_error(connection, 413,
                          "longer than " + std::to_string(MAX_BODY) + " bytes; nothing changed");
    const ChangeAsk ask = ask_change(request.path, request.body.data(), request.body.size());
    if (ask.status == 200)
        return send_json(connection, MHD_HTTP_OK, "{\"ok\":true}");
    if (ask.status)
        return send_error(connection, unsigned(ask.status), ask.error);
    std::lock_guard<std::mutex> hold(server.lock);
    if (server.stopping)
        return send_error(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "the daemon is stopping");
    request.waiting = true;
    request.board = ask.board;
    request.ticket = ask.ticket;
    request.deadline = Clock::now() + CHANGE_WAIT;
    suspend(request);
    wake_server();   // the exchange may be done already
    return MHD_YES;
}

MHD_Result on_request(void *, MHD_Connection *connection, const char *url, const char *method,
                      const char *, const char *upload_data, size_t *upload_size, void **context)
{
    Request *request = static_cast<Request *>(*context);
    if (!request) {
        request = new Request();
        request->connection = connection;
        *context = request;
        // A request with a body is checked before it is read, and an answer now closes the
        // connection unread; any other is answered at the next call, which keeps it open.
        if (strcmp(method, MHD_HTTP_METHOD_POST) != 0 &&
            !header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH) &&
            !header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING))
            return MHD_YES;
        request->checked = true;
        return check_headers(connection, *request, url, method);
    }
    if (!request->checked) {
        request->checked = true;
        return check_headers(connection, *request, url, method);
    }
    if (*upload_size) {
        if (request->body.size() + *upload_size > MAX_BODY)
            request->too_large = true;
        else
            request->body.append(upload_data, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    if (!request->change)
        return MHD_YES;
    if (request->waiting) {
        // Resumed: the ticket's answer is in.
        request->waiting = false;
        if (request->status == 200)
            return send_json(connection, MHD_HTTP_OK, "{\"ok\":true}");
        return send_error(connection, unsigned(request->status), request->error);
    }
    if (request->status)
        return MHD_YES;   // answered already
    request->status = -1;
    return take_change(connection, *request);
}

void on_completed(void *, MHD_Connection *, void **context, MHD_RequestTerminationCode)
{
    Request *request = static_cast<Request *>(*context);
    if (!request)
        return;
    {
        std::lock_guard<std::mutex> hold(server.lock);
        auto found = std::find(server.suspended.begin(), server.suspended.end(), request);
        if (found != server.suspended.end())
            server.suspended.erase(found);
    }
    delete request;
    *context = nullptr;
}

void on_connection(void *, MHD_Connection *, void **, MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        ++server.clients;
    else
        --server.clients;
}

void on_log(void *, const char *format, va_list arguments)
{
    char text[512];
    vsnprintf(text, sizeof text, format, arguments);
    const size_t length = strlen(text);
    if (length && text[length - 1] == '\n')
        text[length - 1] = '\0';
    log_verbose("http: %s", text);
}

// The server's own thread: resumes each change whose ticket is done (or whose board went, or
// whose wait is over) and each stream that has events to send or a keep-alive due; tells the
// broker's connection coming and going as a daemon event.
void run_server()
{
    pthread_setname_np(pthread_self(), "http");
    for (;;) {
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        {
            std::lock_guard<std::mutex> hold(server.lock);
            for (const Request *request : server.suspended)
                next = std::min(next, request->waiting ? request->deadline
                                                       : request->last_sent + server.keepalive);
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        pollfd waiting = {server.wake, POLLIN, 0};
        poll(&waiting, 1, int(std::max<long long>(0, wait.count())));
        uint64_t count = 0;
        if (read(server.wake, &count, sizeof count) < 0) {
            // Not woken: a timeout.
        }
        const bool connected = server.settings.mqtt && mqtt_connected();
        if (connected != server.mqtt_was) {
            server.mqtt_was = connected;
            push_daemon_event();
        }
        const Clock::time_point now = Clock::now();
        const uint64_t last = last_event();
        std::lock_guard<std::mutex> hold(server.lock);
        for (size_t i = server.suspended.size(); i-- > 0;) {
            Request &request = *server.suspended[i];
            if (request.waiting) {
                request.status = ticket_status(request.board, request.ticket, request.error);
                if (!request.status && (now >= request.deadline || server.stopping)) {
                    request.status = server.stopping ? 503 : 504;
                    request.error = server.stopping ? "the daemon is stopping"
                                                    : "board " + request.board +
                                                          " did not take it in time";
                }
                if (request.status)
                    resume(request);
            } else if (server.stopping || last >= request.next ||
                       now - request.last_sent >= server.keepalive) {
                resume(request);
            }
        }
        if (server.stopping)
            return;
    }
}

bool read_file(const std::string &path, std::string &text)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return false;
    text.clear();
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, got);
    fclose(file);
    return true;
}

void close_all()
{
    for (int i = 0; i < server.daemon_count; ++i)
        MHD_stop_daemon(server.daemons[i]);
    server.daemon_count = 0;
}

}  // namespace

int http_client_count()
{
    return server.clients;
}

bool check_http_access(const DaemonSettings &settings, std::string &error)
{
    if (is_loopback_host(settings.http_host) || !settings.http_token.empty() ||
        !settings.http_password.empty())
        return true;
    error = "http: " + settings.http_host + " is not a loopback address: serving it needs an "
            "access token ([http] token_file) or a password ([http] password_file)";
    return false;
}

bool start_http(const DaemonSettings &settings, std::string &error)
{
    server.settings = settings;
    const std::string where = settings.http_host + " port " + std::to_string(settings.http_port);
    if (!check_http_access(settings, error))
        return false;
    server.loopback = is_loopback_host(settings.http_host);
    if (!settings.http_cert_file.empty() &&
        (!read_file(settings.http_cert_file, server.cert) ||
         !read_file(settings.http_key_file, server.key))) {
        error = "http: can't read " + settings.http_cert_file + " or " + settings.http_key_file +
                ": " + strerror(errno);
        return false;
    }
    server.basic = !settings.http_password.empty();
    server.authorization = server.basic
                               ? "Basic " + base64(settings.http_user + ":" + settings.http_password)
                           : settings.http_token.empty() ? ""
                                                         : "Bearer " + settings.http_token;
    server.keepalive = std::chrono::milliseconds(
        std::min<uint32_t>(15000, std::max<uint32_t>(1000, settings.http_timeout_s * 500)));
    set_api_settings(settings);
    const int count = listen_on(settings.http_host, settings.http_port,
                                int(std::min<uint32_t>(settings.http_clients, 64)),
                                server.listeners, MAX_LISTENERS, "http");
    if (count <= 0) {
        error = "http: can't listen on " + where + ": " + strerror(errno);
        return false;
    }
    server.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    set_event_waker(wake_server);
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME |
                     MHD_USE_ERROR_LOG;
    if (!server.cert.empty())
        flags |= MHD_USE_TLS;
    for (int i = 0; i < count; ++i) {
        MHD_OptionItem tls[] = {
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(server.cert.c_str())},
            {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(server.key.c_str())},
            {MHD_OPTION_END, 0, nullptr},
        };
        MHD_Daemon *daemon = MHD_start_daemon(
            flags, 0, nullptr, nullptr, on_request, nullptr,
            MHD_OPTION_EXTERNAL_LOGGER, on_log, nullptr,
            MHD_OPTION_LISTEN_SOCKET, server.listeners[i],
            MHD_OPTION_CONNECTION_LIMIT, unsigned(settings.http_clients),
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(settings.http_per_ip),
            MHD_OPTION_CONNECTION_TIMEOUT, unsigned(settings.http_timeout_s),
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
            MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
            MHD_OPTION_NOTIFY_CONNECTION, on_connection, nullptr,
            MHD_OPTION_ARRAY, server.cert.empty() ? tls + 2 : tls,
            MHD_OPTION_END);
        if (!daemon) {
            error = "http: can't serve " + where + (server.cert.empty() ? "" :
                    " (is the certificate and key PEM, and a pair?)");
            for (int j = i; j < count; ++j)
                close(server.listeners[j]);
            close_all();
            return false;
        }
        server.daemons[server.daemon_count++] = daemon;
    }
    struct stat info;
    if (stat((settings.http_files + "/index.html").c_str(), &info) != 0)
        log_line("http: no page in %s (index.html); the API is served all the same",
                 settings.http_files.c_str());
    log_line("http: listening on %s%s, at most %u clients (%u from one address), idle ones "
             "closed after %u s; access %s", where.c_str(), server.cert.empty() ? "" : " (HTTPS)",
             unsigned(settings.http_clients), unsigned(settings.http_per_ip),
             unsigned(settings.http_timeout_s),
             server.basic ? "by password" : settings.http_token.empty() ? "open (loopback)"
                                                                        : "by token");
    server.thread = std::thread(run_server);
    return true;
}

void update_http(const DaemonSettings &settings)
{
    set_api_settings(settings);
}

void stop_http()
{
    if (!server.thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(server.lock);
        server.stopping = true;
    }
    wake_server();
    server.thread.join();
    set_event_waker(nullptr);
    close_all();
    close(server.wake);
    server.wake = -1;
}
