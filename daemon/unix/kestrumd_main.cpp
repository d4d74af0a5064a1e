// kestrumd: the boards' one owner, on an MQTT broker, to Modbus TCP clients and to browsers
// (a web page, its JSON API and /metrics), each optional.
// It runs in the foreground and logs to standard error (systemd runs it so); SIGTERM and SIGINT
// end it with the boards closed and "offline" published, SIGHUP reads the configuration file
// again. Exit codes: 0 ended by a signal; 2 a bad command line or configuration, a client that
// can't be made or an address it can't listen on.
#include "board_arrivals.h"
#include "board_table.h"
#include "counter_file.h"
#include "daemon_config.h"
#include "daemon_log.h"
#include "http_api.h"
#include "http_server.h"
#include "modbus_server.h"
#include "mqtt_bridge.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// How long the first scan waits for the boards it found: two exchanges each, at a board's
// pace; one that takes longer is served once it answers.
constexpr uint32_t START_WAIT_MS = 5000;

// The boards as the start line tells them.
std::string owned_text(const DaemonSettings &settings)
{
    if (settings.boards.empty())
        return "every board found";
    std::string text = "boards";
    for (const std::string &name : settings.boards)
        text += " " + name;
    return text;
}

// What only a new start changes: the connection and the topics.
bool same_connection(const DaemonSettings &a, const DaemonSettings &b)
{
    return a.id == b.id && a.host == b.host && a.port == b.port && a.username == b.username &&
           a.password == b.password && a.ca_file == b.ca_file && a.ca_path == b.ca_path &&
           a.cert_file == b.cert_file && a.key_file == b.key_file && a.prefix == b.prefix &&
           a.keepalive_s == b.keepalive_s && a.discovery_prefix == b.discovery_prefix;
}

// The lines' settings of each [board NAME] to the table.
void give_board_lines(const DaemonSettings &settings)
{
    std::vector<std::string> names;
    std::vector<BoardLines> lines;
    for (const BoardSetting &board : settings.board_settings) {
        names.push_back(board.name);
        lines.push_back(board.lines);
    }
    set_board_lines(names.data(), lines.data(), names.size());
}

void own_boards(const DaemonSettings &settings,
                void (*remove)(const std::string &name, const BoardState &state))
{
    set_owned_boards(settings.boards.data(), settings.boards.size(), settings.boards.empty(),
                     remove);
}

// SIGHUP: the file read again, with the same command line over it; a bad file changes nothing.
void reload(const CommandLine &line, DaemonSettings &settings)
{
    DaemonSettings fresh;
    std::string error;
    if (!read_settings_file(line.config_file, line.config_given, fresh, error) ||
        !apply_command_line(line, fresh, error)) {
        log_line("SIGHUP: %s; the configuration in use is kept", error.c_str());
        return;
    }
    for (const std::string &warning : fresh.warnings)
        log_line("%s", warning.c_str());
    if (fresh.counter_file != settings.counter_file)
        log_line("SIGHUP: a new counter_file takes effect at the next start");
    if (!same_connection(settings, fresh))
        log_line("SIGHUP: changes of the id, of [mqtt] and of Home Assistant's prefix take "
                 "effect at the next start");
    set_log_verbose(fresh.verbose);
    set_poll_interval(fresh.interval_ms);
    settings.boards = fresh.boards;
    settings.board_settings = fresh.board_settings;
    settings.interval_ms = fresh.interval_ms;
    settings.rescan_ms = fresh.rescan_ms;
    settings.verbose = fresh.verbose;
    settings.discovery = fresh.discovery;
    settings.safe_after_s = fresh.safe_after_s;
    settings.modbus_watchdog_s = fresh.modbus_watchdog_s;
    give_board_lines(settings);
    if (settings.mqtt)
        update_mqtt(settings);
    if (settings.modbus)
        update_modbus(fresh);
    if (settings.http)
        update_http(settings);
    if (fresh.http != settings.http || fresh.http_host != settings.http_host ||
        fresh.http_port != settings.http_port || fresh.http_token != settings.http_token ||
        fresh.http_password != settings.http_password || fresh.http_names != settings.http_names ||
        fresh.http_cert_file != settings.http_cert_file || fresh.http_files != settings.http_files)
        log_line("SIGHUP: changes of [http] take effect at the next start");
    settings.modbus_write_config = fresh.modbus_write_config;
    own_boards(settings, settings.mqtt ? mqtt_board_removed : nullptr);
    log_line("SIGHUP: %s read again: %s, polled every %u ms", line.config_file.c_str(),
             owned_text(settings).c_str(), unsigned(settings.interval_ms));
}

using Clock = std::chrono::steady_clock;

// An owner whose board went, or could not be taken, has the main thread work out its wait again.
int scan_wake = -1;

void wake_main_thread()
{
    const uint64_t one = 1;
    if (write(scan_wake, &one, sizeof one) < 0) {
        // Full (never, at 2^64 - 2) or closed at the stop: the wait is worked out anyway.
    }
}

void drain(int descriptor)
{
    uint64_t count = 0;
    if (read(descriptor, &count, sizeof count) < 0) {
        // Nothing waited: another wake took it.
    }
}

// Writes the counts when any changed since the last write.
void save_counts(const std::string &file)
{
    KeptCounts counts;
    if (take_counts(counts))
        write_counter_file(file, counts);
}

// The milliseconds to wait in poll() before the next scan is due, -1 for none.
int time_to_scan(Clock::time_point last_scan, const DaemonSettings &settings, bool told)
{
    const int wait_ms = scan_wait_ms(settings.rescan_ms, told);
    if (wait_ms < 0)
        return -1;
    const auto left = last_scan + std::chrono::milliseconds(wait_ms) - Clock::now();
    return std::max(0, int(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

}  // namespace

int main(int argc, char **argv)
{
    CommandLine line;
    std::string error;
    if (!parse_command_line(argc - 1, argv + 1, line, error)) {
        fprintf(stderr, "kestrumd: %s\nTry 'kestrumd --help'.\n", error.c_str());
        return 2;
    }
    if (line.help) {
        fputs(usage_text(), stdout);
        return 0;
    }
    if (line.version) {
        printf("kestrumd %s\n", KESTRUM_VERSION);
        return 0;
    }
    DaemonSettings settings;
    if (!read_settings_file(line.config_file, line.config_given, settings, error) ||
        !apply_command_line(line, settings, error)) {
        fprintf(stderr, "kestrumd: %s\n", error.c_str());
        return 2;
    }
    if (settings.http && !check_http_access(settings, error)) {
        fprintf(stderr, "kestrumd: %s\n", error.c_str());
        return 2;
    }
    set_log_verbose(settings.verbose);
    for (const std::string &warning : settings.warnings)
        log_line("%s", warning.c_str());

    // The signals are taken by this thread alone, between scans, through a descriptor; every
    // thread started after this inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&signals, number);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
    scan_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signal_fd < 0 || scan_wake < 0) {
        fprintf(stderr, "kestrumd: can't start: %s\n", strerror(errno));
        return 2;
    }
    set_scan_waker(wake_main_thread);
    const int arrivals = open_board_arrivals();
    if (arrivals < 0)
        log_line("udev's events can't be read: boards are looked for every %u ms",
                 unsigned(settings.rescan_ms ? settings.rescan_ms : DEFAULT_RESCAN_MS));

    if (settings.mqtt)
        log_line("kestrumd %s: %s, polled every %u ms; broker %s:%u as kestrumd-%s, topics under "
                 "%s%s%s", KESTRUM_VERSION, owned_text(settings).c_str(),
                 unsigned(settings.interval_ms), settings.host.c_str(), unsigned(settings.port),
                 settings.id.c_str(), settings.prefix.c_str(),
                 settings.discovery ? ", Home Assistant discovery under " : "",
                 settings.discovery ? settings.discovery_prefix.c_str() : "");
    else
        log_line("kestrumd %s: %s, polled every %u ms; no MQTT", KESTRUM_VERSION,
                 owned_text(settings).c_str(), unsigned(settings.interval_ms));

    // The boards attached now are taken before anything listens or says the daemon is online,
    // so that its first client finds every one of them: a board that answers late holds the
    // start this long at most, and is served once it answers.
    start_board_table(settings.interval_ms, settings.boards.empty(),
                      settings.mqtt ? mqtt_board_changed : nullptr);
    if (settings.modbus) {
        if (!start_modbus_units(settings, error)) {
            fprintf(stderr, "kestrumd: %s\n", error.c_str());
            return 2;
        }
        add_board_listener(modbus_board_changed);
    }
    if (settings.http)
        add_board_listener(http_board_changed);
    give_board_lines(settings);
    // The counter file as at the start: a SIGHUP's new one takes effect at the next start.
    const std::string counter_file = settings.counter_file;
    {
        KeptCounts counts;
        read_counter_file(counter_file, counts);
        set_kept_counts(counts);
    }
    own_boards(settings, nullptr);
    if (!take_boards_found(START_WAIT_MS))
        log_line("a board is still being taken after %u ms; the daemon goes on without it",
                 unsigned(START_WAIT_MS));
    if (settings.modbus && !start_modbus(settings, error)) {
        fprintf(stderr, "kestrumd: %s\n", error.c_str());
        stop_board_table();
        stop_modbus();
        return 2;
    }
    if (settings.http && !start_http(settings, error)) {
        fprintf(stderr, "kestrumd: %s\n", error.c_str());
        stop_board_table();
        if (settings.modbus)
            stop_modbus();
        return 2;
    }
    if (settings.mqtt && !start_mqtt(settings, error)) {
        fprintf(stderr, "kestrumd: %s\n", error.c_str());
        stop_board_table();
        if (settings.modbus)
            stop_modbus();
        stop_http();
        return 2;
    }
    // The main thread sleeps until a signal, a plug that udev tells of, a board that went, or
    // a scan due: with every board there it does not wake at all.
    int ending = 0;
    Clock::time_point last_scan = Clock::now();
    Clock::time_point last_save = Clock::now();
    while (!ending) {
        pollfd waits[3] = {{signal_fd, POLLIN, 0}, {scan_wake, POLLIN, 0}, {arrivals, POLLIN, 0}};
        const int timeout = time_to_scan(last_scan, settings, arrivals >= 0);
        const int save_in = std::max(0, int(std::chrono::ceil<std::chrono::milliseconds>(
                                                last_save + std::chrono::milliseconds(
                                                                COUNTER_SAVE_MS) - Clock::now())
                                                .count()));
        if (poll(waits, arrivals >= 0 ? 3 : 2, timeout < 0 ? save_in : std::min(timeout, save_in)) <
                0 &&
            errno != EINTR)
            break;
        if (Clock::now() >= last_save + std::chrono::milliseconds(COUNTER_SAVE_MS)) {
            save_counts(counter_file);
            last_save = Clock::now();
        }
        bool due = timeout >= 0 && time_to_scan(last_scan, settings, arrivals >= 0) == 0;
        if (waits[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(signal_fd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGHUP) {
                    reload(line, settings);
                    due = true;
                } else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    ending = int(info.ssi_signo);
                }
            }
        }
        if (waits[1].revents & POLLIN)
            drain(scan_wake);
        const bool told = arrivals >= 0 && (waits[2].revents & POLLIN) && take_board_arrivals();
        if (!ending && (due || told)) {
            scan_boards(told);
            last_scan = Clock::now();
        }
    }
    log_line("stopping (%s): closing the boards", ending == SIGTERM ? "SIGTERM" : "SIGINT");
    // The boards first, each sent its safe levels: their owners tell both protocols they went.
    stop_board_table(true);
    save_counts(counter_file);
    if (settings.modbus)
        stop_modbus();
    stop_http();
    const bool ended = !settings.mqtt || stop_mqtt();
    // Only now: no owner is left to wake this thread.
    set_scan_waker(nullptr);
    close(scan_wake);
    close(signal_fd);
    close_board_arrivals();
    log_line("stopped");
    if (!ended) {
        // No static destructor may run under the network thread that is still in a call.
        fflush(stderr);
        _exit(0);
    }
    return 0;
}
