// kestrumd's Modbus TCP figures on loopback, printed and never judged (scripts/bench-modbus.sh
// puts them into BENCHMARKS.md), side by side in one run:
//  - a read's round trip (function 2, one board) through the daemon against the protocol's
//    floor, libmodbus's own server answering from memory with no board behind it;
//  - a write's round trip (function 5), which the daemon answers once the exchange that sends
//    it is done (so after the board's output report), against a bare exchange on a board of
//    the same kind that the daemon does not own;
//  - requests per second with 1, 10 and 50 clients, each a thread of its own, daemon and floor.
// The boards are the simulated board's sockets, reached through libkestrum of tests/simlink.
//   bench_modbus KESTRUMD SIMBOARD SIMLINK_DIR
#include "kestrum.h"

#include <modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Runs the whole comparison from main() with three child processes: the simulated board's server,
// the daemon and a forked libmodbus server. Timing starts only once both Modbus ports have
// answered a read. Latencies come first, on one connection per server, and are collected in
// microseconds for spread() to summarise; those connections are closed before rate() opens its
// own. The tables are printed after the last measurement, then the children are ended and the work
// folder is removed. A failed latency request ends the run, while a read that fails in rate()'s
// timed loop is only reported on stderr.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Keep this a multiple of BLOCK: main() runs READS / BLOCK blocks per way, here 10, and the
// integer division would drop a remainder while the table still prints READS.
constexpr int READS = 5000;          // per way, in blocks that alternate
constexpr int BLOCK = 500;
constexpr int WRITES = 500;
constexpr int RATE_SECONDS = 2;

struct Spread {
    double p50, p99, mean;
};

// Takes its own copy because it sorts. The percentiles are plain indexes into the sorted samples,
// without interpolation: 5000 reads give p50 at index 2500 and p99 at 4950, 500 writes give 250
// and 495. The vector must not be empty, since both the indexes and the mean rely on its size.
Spread spread(std::vector<double> micros)
{
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (double each : micros)
        sum += each;
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100], sum / micros.size()};
}

double micros_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname() then reads back into
// address. The probe is closed before returning so that the server given this number can bind it.
int free_port()
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(probe, reinterpret_cast<sockaddr *>(&address), size);
    getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size);
    close(probe);
    return ntohs(address.sin_port);
}

// Starts words[0] with the remaining words as its arguments. posix_spawn() does not search PATH,
// so words[0] has to be a path to the program. The argument pointers refer straight into words,
// which outlives the call.
pid_t spawn(const std::vector<std::string> &words, char **environment)
{
    std::vector<char *> arguments;
    for (const std::string &word : words)
        arguments.push_back(const_cast<char *>(word.c_str()));
    arguments.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, arguments[0], nullptr, nullptr, arguments.data(), environment) != 0) {
        fprintf(stderr, "bench_modbus: can't start %s\n", arguments[0]);
        exit(1);
    }
    return pid;
}

// A client of port, connected; null when nothing listens there (yet).
modbus_t *connect_to(int port, int unit)
{
    const std::string service = std::to_string(port);
    modbus_t *context = modbus_new_tcp_pi("127.0.0.1", service.c_str());
    modbus_set_slave(context, unit);
    // Three seconds and no microseconds: a request that gets no answer fails after that instead of
    // hanging the run.
    modbus_set_response_timeout(context, 3, 0);
    if (modbus_connect(context) != 0) {
        modbus_free(context);
        return nullptr;
    }
    return context;
}

// Retries about every 50 ms, up to 200 times, so roughly 10 s when connections are refused at
// once. A connection alone is not enough: the server must also return all 12 inputs, so timing
// never begins against one that listens but cannot answer yet. The caller owns the returned
// context and ends it with done_with(); giving up exits the whole program, so null is never
// returned.
modbus_t *wait_for(int port, int unit)
{
    for (int i = 0; i < 200; ++i) {
        if (modbus_t *context = connect_to(port, unit)) {
            uint8_t bits[12];
            if (modbus_read_input_bits(context, 0, 12, bits) == 12)
                return context;
            modbus_close(context);
            modbus_free(context);
        }
        usleep(50000);
    }
    fprintf(stderr, "bench_modbus: nothing answers on port %d\n", port);
    exit(1);
}

void done_with(modbus_t *context)
{
    modbus_close(context);
    modbus_free(context);
}

// The floor: libmodbus's server from memory, every client in one poll() loop, as libmodbus's
// own many-clients example serves them. Runs in a child until it is killed.
[[noreturn]] void serve_floor(int port)
{
    const std::string service = std::to_string(port);
    modbus_t *context = modbus_new_tcp_pi("127.0.0.1", service.c_str());
    // 12 coils, 12 discrete inputs, 5 holding and 6 input registers, all starting at zero. The 12
    // discrete inputs are what the benchmark's reads ask for; with fewer, those reads would be
    // answered with an exception.
    modbus_mapping_t *mapping = modbus_mapping_new(12, 12, 5, 6);
    const int listener = modbus_tcp_pi_listen(context, 64);
    if (listener < 0)
        _exit(1);
    // Entry 0 stays the listener for the life of the loop; the clients follow from index 1.
    std::vector<pollfd> polled = {{listener, POLLIN, 0}};
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        if (poll(polled.data(), polled.size(), -1) < 0)
            continue;
        // Walks from the last client down to index 1, so erasing entry i moves only entries
        // already handled. With three entries it visits 2, then 1, and never the listener.
        for (size_t i = polled.size(); i-- > 1;) {
            if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // One context serves all clients: it is pointed at the ready socket before each
            // receive, and the reply goes out on that same socket.
            modbus_set_socket(context, polled[i].fd);
            const int length = modbus_receive(context, query);
            if (length > 0) {
                modbus_reply(context, query, length, mapping);
            } else if (length < 0) {
                close(polled[i].fd);
                polled.erase(polled.begin() + long(i));
            }
        }
        // New clients are added after the walk above, so it only meets entries that poll() has
        // filled in.
        if (polled[0].revents & POLLIN) {
            const int client = accept(listener, nullptr, nullptr);
            if (client >= 0)
                polled.push_back({client, POLLIN, 0});
        }
    }
}

// Reads per second with clients threads, each on a connection of its own, for RATE_SECONDS.
double rate(int port, int clients)
{
    // All connections are opened and proven by a read before the clock starts, so connecting costs
    // nothing in the figure.
    std::vector<modbus_t *> contexts;
    for (int i = 0; i < clients; ++i)
        contexts.push_back(wait_for(port, 1));
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    const Clock::time_point end = Clock::now() + std::chrono::seconds(RATE_SECONDS);
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    // Each thread copies its context pointer, as the loop variable changes; the rest is captured
    // by reference, which holds because the threads are joined before this function returns.
    for (modbus_t *context : contexts)
        threads.emplace_back([&, context] {
            uint8_t bits[12];
            // Counted locally and added to total once at the end, so the threads do not contend
            // for the shared atomic on every read.
            long count = 0;
            while (Clock::now() < end) {
                if (modbus_read_input_bits(context, 0, 12, bits) != 12) {
                    failed = true;
                    break;
                }
                ++count;
            }
            total += count;
        });
    for (std::thread &thread : threads)
        thread.join();
    // Measured up to the last join rather than taken as RATE_SECONDS, because a read begun just
    // before end finishes after it. 40,000 reads in 2.01 s count as about 19,900 per second.
    const double seconds = micros_since(start) / 1e6;
    for (modbus_t *context : contexts)
        done_with(context);
    if (failed)
        fprintf(stderr, "bench_modbus: a read failed with %d clients\n", clients);
    return double(total) / seconds;
}

void print_spread(const char *what, const Spread &figures)
{
    printf("| %s | %.1f | %.1f | %.1f |\n", what, figures.p50, figures.p99, figures.mean);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench_modbus KESTRUMD SIMBOARD SIMLINK_DIR\n");
        return 2;
    }
    // A write to a connection the peer has closed then returns an error instead of killing the
    // process. The forked floor server inherits this.
    signal(SIGPIPE, SIG_IGN);
    char folder[] = "/tmp/bench-modbus-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const std::string work = folder, session = "bench-modbus-" + std::to_string(getpid());
    FILE *boards = fopen((work + "/boards.conf").c_str(), "w");
    fputs("board serial=0001 j1dir=0x00\nboard serial=0002 j1dir=0x00\n", boards);
    fclose(boards);
    // Only board 0001 is given to the daemon, which leaves 0002 free for the bare exchanges. unit
    // = 1 matches the unit every client here addresses, and max_clients leaves room for the
    // largest run of 50.
    FILE *conf = fopen((work + "/kestrumd.conf").c_str(), "w");
    fprintf(conf, "[daemon]\nboards = 0001\n[modbus]\nmax_clients = 64\nstate_file = %s/units\n"
                  "[board 0001]\nunit = 1\n", work.c_str());
    fclose(conf);
    // Must come before the children are started, as they get it through the environment.
    setenv("KESTRUM_SIM", session.c_str(), 1);

    const pid_t server = spawn({argv[2], "serve", session, "--sockets", "--config",
                                work + "/boards.conf", "--parent", std::to_string(getpid())},
                               environ);
    usleep(300000);
    const int daemon_port = free_port(), floor_port = free_port();
    std::vector<std::string> environment_text;
    for (char **each = environ; *each; ++each)
        environment_text.push_back(*each);
    environment_text.push_back(std::string("LD_LIBRARY_PATH=") + argv[3]);
    // Pointers are taken only once environment_text is complete, since a later push_back could
    // move the strings. Only the daemon is started with this list and its library path.
    std::vector<char *> environment;
    for (std::string &each : environment_text)
        environment.push_back(&each[0]);
    environment.push_back(nullptr);
    const pid_t daemon = spawn({argv[1], "--config", work + "/kestrumd.conf", "--no-mqtt",
                                "--modbus", "127.0.0.1:" + std::to_string(daemon_port)},
                               environment.data());
    // Forked before rate() creates any thread and before anything is printed, so the child copies
    // neither. serve_floor() never returns, which keeps the child out of the rest of main().
    const pid_t floor = fork();
    if (floor == 0)
        serve_floor(floor_port);

    modbus_t *through = wait_for(daemon_port, 1), *bare_floor = wait_for(floor_port, 1);
    std::vector<double> daemon_reads, floor_reads;
    uint8_t bits[12];
    // Way 0 is the daemon, way 1 the floor. Alternating blocks let a slow spell of the machine
    // fall on both rather than on one.
    for (int block = 0; block < READS / BLOCK; ++block)
        for (int way = 0; way < 2; ++way)
            for (int i = 0; i < BLOCK; ++i) {
                modbus_t *context = way == 0 ? through : bare_floor;
                const Clock::time_point start = Clock::now();
                if (modbus_read_input_bits(context, 0, 12, bits) != 12) {
                    fprintf(stderr, "bench_modbus: a read failed: %s\n", modbus_strerror(errno));
                    return 1;
                }
                (way == 0 ? daemon_reads : floor_reads).push_back(micros_since(start));
            }

    // Writes through the daemon, and bare exchanges on the board it does not own.
    std::vector<double> daemon_writes, bare_exchanges;
    kestrum_board *board = nullptr;
    if (kestrum_open_name("0002", &board) != KESTRUM_OK) {
        fprintf(stderr, "bench_modbus: board 0002 can't be opened\n");
        return 1;
    }
    // Coil 0 and the lowest bit of the bare exchange's first value both follow i % 2, so from the
    // second round on each request differs from the one before it on both paths.
    for (int i = 0; i < WRITES; ++i) {
        Clock::time_point start = Clock::now();
        if (modbus_write_bit(through, 0, i % 2) != 1) {
            fprintf(stderr, "bench_modbus: a write failed: %s\n", modbus_strerror(errno));
            return 1;
        }
        daemon_writes.push_back(micros_since(start));
        uint32_t j1 = 0, j2 = 0;
        start = Clock::now();
        if (kestrum_exchange(board, i % 2 ? 0xFF : 0xFE, 0x0F, &j1, &j2) != KESTRUM_OK) {
            fprintf(stderr, "bench_modbus: a bare exchange failed\n");
            return 1;
        }
        bare_exchanges.push_back(micros_since(start));
    }
    kestrum_close(&board);
    // Closed here so that the rate runs have exactly the stated number of clients on each server.
    done_with(through);
    done_with(bare_floor);

    const int counts[] = {1, 10, 50};
    double daemon_rates[3], floor_rates[3];
    // The runs follow one another, so the daemon and the floor are never under load together.
    for (int i = 0; i < 3; ++i) {
        daemon_rates[i] = rate(daemon_port, counts[i]);
        floor_rates[i] = rate(floor_port, counts[i]);
    }

    const Spread daemon_read = spread(daemon_reads), floor_read = spread(floor_reads);
    printf("Round trips on 127.0.0.1, in µs (%d reads each way, alternating in blocks of %d; "
           "%d writes and exchanges, alternating):\n\n", READS, BLOCK, WRITES);
    printf("| | p50 | p99 | mean |\n|---|---|---|---|\n");
    print_spread("read, function 2, 12 discrete inputs: kestrumd", daemon_read);
    print_spread("the same: libmodbus's server from memory (the floor)", floor_read);
    print_spread("write, function 5, one coil: kestrumd, answered once sent", spread(daemon_writes));
    print_spread("a bare exchange (kestrum_exchange) on a board of its own", spread(bare_exchanges));
    printf("\nRead against the floor: %.2f at p50, %.2f in the mean (goal: within 1.2).\n\n",
           daemon_read.p50 / floor_read.p50, daemon_read.mean / floor_read.mean);
    printf("Reads per second (function 2), every client a thread with a connection of its own, "
           "%d s each:\n\n| clients | kestrumd | the floor | ratio |\n|---|---|---|---|\n",
           RATE_SECONDS);
    for (int i = 0; i < 3; ++i)
        printf("| %d | %.0f | %.0f | %.2f |\n", counts[i], daemon_rates[i], floor_rates[i],
               daemon_rates[i] / floor_rates[i]);

    // The floor loops forever and holds nothing to save, so it is killed outright. The daemon is
    // asked to end and waited for while the board server still runs, so its boards do not vanish
    // during its shutdown.
    kill(floor, SIGKILL);
    kill(daemon, SIGTERM);
    waitpid(floor, nullptr, 0);
    waitpid(daemon, nullptr, 0);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    // Removed only after the daemon has ended, as its state_file lies in this folder. A failed
    // removal makes the exit code 1.
    std::string cleanup = "rm -rf " + work;
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
