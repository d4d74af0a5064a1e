// kestrumd's delays measured from outside, as a client of the broker and of the board server's
// control socket sees them (scripts/bench.sh; never the test command). CLOCK_MONOTONIC is the
// clock throughout; the board server's record is put beside it with its "clock" command.
//   bench_kestrumd clock SESSION
//       OFFSET_NS such that a record time of T µs happened at T * 1000 + OFFSET_NS, from the
//       shortest of 50 round trips, and that round trip in ns
//   bench_kestrumd latency PORT BOARD SESSION RECORD SETS CHANGES SETS_FILE
//       kestrumd owns board 0 of SESSION, named BOARD, with J1 as outputs and J2 as driven
//       inputs, on the broker 127.0.0.1:PORT. SETS sets of j1/output/set, each from its publish
//       to the board's record of the output report that carries it; then CHANGES changes of
//       J2's input levels through the control socket, each to its j2/input publish reaching
//       this client. Each comes 100 to 250 ms after the last, at no fixed place in the poll.
//       The sets' values and publish times go to SETS_FILE for the daemon's own part.
//   bench_kestrumd listen PORT TOPIC SECONDS FILE
//       every message of TOPIC that is not retained, for SECONDS: "NS TOPIC PAYLOAD" lines
//   bench_kestrumd wake TRIPS
//       TRIPS wakes of a thread waiting on a condition variable with a time-out, as a board's
//       owner waits between polls, each from the notify to the woken thread running: the one
//       hop a set makes inside the daemon, from the MQTT thread to the board's owner
//   bench_kestrumd bare SESSION TRIPS
//       TRIPS bare round trips on board 0 of SESSION's socket way in: one send() of the port
//       command, one recv() of its reply (as bench_hidraw_exchange's bare write() and read())
#include "sim_words.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int64_t now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleep_ms(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// One command on the board server's control socket (root's, in /run/kestrum-sim); false when
// the server refused it or is not there.
bool control(const std::string &session, const std::string &command, std::string &answer)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string path = (geteuid() == 0 ? std::string("/run/kestrum-sim")
                                             : "/tmp/kestrum-sim-" + std::to_string(geteuid())) +
                             "/" + session + ".ctl";
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    const std::string line = command + "\n";
    bool sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
    std::string text;
    char chunk[4096];
    while (sent && sim_answer_end(text) == std::string::npos) {
        const ssize_t count = recv(fd, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            sent = false;
        else
            text.append(chunk, size_t(count));
    }
    close(fd);
    return sent && sim_split_answer(text, answer) == SIM_OK;
}

// The record's clock against ours, from the shortest round trip.
bool record_offset(const std::string &session, int64_t &offset_ns, int64_t &round_trip_ns)
{
    round_trip_ns = INT64_MAX;
    for (int i = 0; i < 50; ++i) {
        std::string answer;
        const int64_t before = now_ns();
        if (!control(session, "clock", answer))
            return false;
        const int64_t after = now_ns();
        const long long record_us = atoll(answer.c_str() + strlen("now_us="));
        if (after - before < round_trip_ns) {
            round_trip_ns = after - before;
            offset_ns = (before + after) / 2 - record_us * 1000;
        }
    }
    return true;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, size_t(share * double(values.size())));
    return values[at];
}

void print_figures(const char *what, const std::vector<double> &us, int asked)
{
    double sum = 0;
    for (double each : us)
        sum += each;
    printf("%s: %zu of %d, p50 %.1f us, p99 %.1f us, mean %.1f us, max %.1f us\n", what,
           us.size(), asked, percentile(us, 0.50), percentile(us, 0.99),
           us.empty() ? 0.0 : sum / double(us.size()), percentile(us, 1.0));
}

// What the client's subscription brought, with when.
struct Received {
    int64_t ns;
    std::string topic;
    std::string payload;
};

struct Client {
    mosquitto *handle = nullptr;
    std::mutex lock;
    std::vector<Received> messages;
    std::atomic<bool> connected{false};
    std::string topic;
    FILE *out = nullptr;   // listen: every message straight into the file
};

void on_connect(mosquitto *handle, void *data, int code)
{
    Client &client = *static_cast<Client *>(data);
    if (code == 0) {
        mosquitto_subscribe(handle, nullptr, client.topic.c_str(), 0);
        client.connected = true;
    }
}

void on_message(mosquitto *, void *data, const mosquitto_message *message)
{
    const int64_t ns = now_ns();
    Client &client = *static_cast<Client *>(data);
    if (message->retain)
        return;
    std::string payload(static_cast<const char *>(message->payload), size_t(message->payloadlen));
    std::lock_guard<std::mutex> hold(client.lock);
    if (client.out)
        fprintf(client.out, "%lld %s %s\n", (long long)ns, message->topic, payload.c_str());
    else
        client.messages.push_back({ns, message->topic, payload});
}

bool start_client(Client &client, int port, const std::string &topic)
{
    mosquitto_lib_init();
    client.topic = topic;
    client.handle = mosquitto_new(nullptr, true, &client);
    if (!client.handle)
        return false;
    mosquitto_connect_callback_set(client.handle, on_connect);
    mosquitto_message_callback_set(client.handle, on_message);
    if (mosquitto_connect(client.handle, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client.handle) != MOSQ_ERR_SUCCESS)
        return false;
    for (int i = 0; i < 500 && !client.connected; ++i)
        sleep_ms(10);
    sleep_ms(200);   // the subscription's acknowledgement, and the retained messages, past
    return client.connected;
}

// The record's port commands to board 0 carrying J1 level: the time of the first after since.
bool find_port_command(FILE *record, int level, int64_t &record_us)
{
    char line[512];
    char wanted[32];
    snprintf(wanted, sizeof wanted, "002001%02x02", level);
    while (fgets(line, sizeof line, record)) {
        long long at = 0;
        int board = -1;
        char kind[8] = "", bytes[300] = "";
        if (sscanf(line, "%lld %d %7s %299s", &at, &board, kind, bytes) == 4 && board == 0 &&
            strcmp(kind, "out") == 0 && strncmp(bytes, wanted, strlen(wanted)) == 0) {
            record_us = at;
            return true;
        }
    }
    clearerr(record);
    return false;
}

int run_latency(int port, const std::string &board, const std::string &session,
                const char *record_path, int sets, int changes, const char *sets_path)
{
    int64_t offset = 0, round_trip = 0;
    if (!record_offset(session, offset, round_trip)) {
        fprintf(stderr, "bench_kestrumd: no board server of session %s\n", session.c_str());
        return 1;
    }
    const std::string prefix = "kestrum/board/" + board + "/";
    Client client;
    if (!start_client(client, port, prefix + "j2/input")) {
        fprintf(stderr, "bench_kestrumd: no broker on 127.0.0.1:%d\n", port);
        return 1;
    }
    FILE *record = fopen(record_path, "r");
    FILE *sets_file = fopen(sets_path, "w");
    if (!record || !sets_file) {
        fprintf(stderr, "bench_kestrumd: can't read %s or write %s\n", record_path, sets_path);
        return 1;
    }
    fseek(record, 0, SEEK_END);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(100, 250);

    std::vector<double> set_us;
    int level = 0xFF;
    const std::string set_topic = prefix + "j1/output/set";
    for (int i = 0; i < sets; ++i) {
        level = (level + 0x35) & 0xFF;
        char payload[8];
        snprintf(payload, sizeof payload, "0x%02X", level);
        const int64_t sent = now_ns();
        mosquitto_publish(client.handle, nullptr, set_topic.c_str(), int(strlen(payload)), payload,
                          0, false);
        int64_t record_us = 0;
        bool found = false;
        for (int wait = 0; wait < 2000 && !found; ++wait) {
            found = find_port_command(record, level, record_us);
            if (!found)
                sleep_ms(1);
        }
        if (found)
            set_us.push_back(double(record_us * 1000 + offset - sent) / 1000.0);
        fprintf(sets_file, "%lld %02x %d\n", (long long)sent, level, found);
        sleep_ms(pause(random));
    }
    fclose(sets_file);
    fclose(record);

    std::vector<double> change_us;
    int64_t worst_command = 0;
    int j2 = 0;
    for (int i = 0; i < changes; ++i) {
        j2 = (j2 + 5) & 0x0F;
        char command[64], payload[8];
        snprintf(command, sizeof command, "set 0 j2_level=0x%02x", j2);
        snprintf(payload, sizeof payload, "0x%02x", j2);
        std::string answer;
        const int64_t before = now_ns();
        const bool done = control(session, command, answer);
        const int64_t after = now_ns();
        worst_command = std::max(worst_command, after - before);
        const int64_t changed = (before + after) / 2;
        bool found = false;
        for (int wait = 0; done && wait < 2000 && !found; ++wait) {
            {
                std::lock_guard<std::mutex> hold(client.lock);
                for (const Received &each : client.messages)
                    if (each.ns > before && each.payload == payload) {
                        change_us.push_back(double(each.ns - changed) / 1000.0);
                        found = true;
                        break;
                    }
                client.messages.clear();
            }
            if (!found)
                sleep_ms(1);
        }
        sleep_ms(pause(random));
    }
    mosquitto_disconnect(client.handle);
    mosquitto_loop_stop(client.handle, false);
    print_figures("MQTT set to the board's output report", set_us, sets);
    print_figures("input change at the board to its publish", change_us, changes);
    printf("clock: record offset from a %.1f us round trip; a change's instant known within "
           "%.1f us\n", double(round_trip) / 1000.0, double(worst_command) / 2000.0);
    return 0;
}

int run_listen(int port, const std::string &topic, int seconds, const char *path)
{
    Client client;
    client.out = fopen(path, "w");
    if (!client.out || !start_client(client, port, topic)) {
        fprintf(stderr, "bench_kestrumd: no broker on 127.0.0.1:%d, or %s can't be written\n",
                port, path);
        return 1;
    }
    sleep_ms(seconds * 1000);
    mosquitto_disconnect(client.handle);
    mosquitto_loop_stop(client.handle, false);
    fclose(client.out);
    return 0;
}

int run_wake(int trips)
{
    std::mutex lock;
    std::condition_variable wake;
    bool pending = false, stop = false;
    int64_t notified = 0;
    std::vector<double> us;
    us.reserve(size_t(trips));
    std::thread owner([&] {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait_until(hold, std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                            [&] { return pending || stop; });
            if (stop)
                return;
            if (pending) {
                us.push_back(double(now_ns() - notified) / 1000.0);
                pending = false;
            }
        }
    });
    for (int i = 0; i < trips; ++i) {
        sleep_ms(3);
        {
            std::lock_guard<std::mutex> hold(lock);
            notified = now_ns();
            pending = true;
        }
        wake.notify_all();
    }
    sleep_ms(20);
    {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
    }
    wake.notify_all();
    owner.join();
    printf("a thread's wake by a condition variable: median %.1f us, p99 %.1f us\n",
           percentile(us, 0.5), percentile(us, 0.99));
    return 0;
}

int run_bare(const std::string &session, int trips)
{
    std::string devices;
    if (!control(session, "devices", devices)) {
        fprintf(stderr, "bench_kestrumd: no board server of session %s\n", session.c_str());
        return 1;
    }
    char path[256] = "";
    if (sscanf(devices.c_str(), "0 %255s", path) != 1) {
        fprintf(stderr, "bench_kestrumd: board 0 of %s is no socket: %s\n", session.c_str(),
                devices.c_str());
        return 1;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    uint8_t in[1100];
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        recv(fd, in, sizeof in, 0) <= 0) {   // the identity packet
        fprintf(stderr, "bench_kestrumd: can't open %s\n", path);
        return 1;
    }
    uint8_t out[65] = {0, 0x20, 0x01, 0xFF, 0x02, 0x0F};
    std::vector<double> us;
    us.reserve(size_t(trips));
    for (int i = 0; i < trips; ++i) {
        const int64_t start = now_ns();
        if (send(fd, out, sizeof out, MSG_NOSIGNAL) != ssize_t(sizeof out) || recv(fd, in, sizeof in, 0) <= 0) {
            fprintf(stderr, "bench_kestrumd: the board did not answer\n");
            return 1;
        }
        us.push_back(double(now_ns() - start) / 1000.0);
    }
    close(fd);
    double sum = 0;
    for (double each : us)
        sum += each;
    printf("bare send()+recv():         median %.1f us, mean %.1f us, p99 %.1f us\n",
           percentile(us, 0.5), sum / double(us.size()), percentile(us, 0.99));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "clock" && argc == 3) {
        int64_t offset = 0, round_trip = 0;
        if (!record_offset(argv[2], offset, round_trip))
            return 1;
        printf("%lld %lld\n", (long long)offset, (long long)round_trip);
        return 0;
    }
    if (what == "latency" && argc == 9)
        return run_latency(atoi(argv[2]), argv[3], argv[4], argv[5], atoi(argv[6]), atoi(argv[7]),
                           argv[8]);
    if (what == "listen" && argc == 6)
        return run_listen(atoi(argv[2]), argv[3], atoi(argv[4]), argv[5]);
    if (what == "wake" && argc == 3)
        return run_wake(atoi(argv[2]));
    if (what == "bare" && argc == 4)
        return run_bare(argv[2], atoi(argv[3]));
    fprintf(stderr, "usage: bench_kestrumd clock SESSION\n"
                    "       bench_kestrumd latency PORT BOARD SESSION RECORD SETS CHANGES SETS_FILE\n"
                    "       bench_kestrumd listen PORT TOPIC SECONDS FILE\n"
                    "       bench_kestrumd wake TRIPS\n"
                    "       bench_kestrumd bare SESSION TRIPS\n");
    return 2;
}
