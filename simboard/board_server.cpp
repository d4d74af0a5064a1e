// simboard.exe: serves simulated boards and takes commands on a control pipe.
//   simboard serve SESSION [--config FILE] [--record FILE] [--parent PID] [--driver]
//   simboard ctl SESSION COMMAND...
// Each board is one BoardModel reached by two ways in, both named pipes: the stand-in DLLs'
// (the pipe's path is the device path the program opens) and, with --driver, the minidriver's
// (one connection per device, which forwards the reports that Wine's HID stack hands down).
// One thread per pipe instance: each waits on its own I/O and on a cancel event, so that an
// unplug can end every instance of a board at once.
#include <windows.h>

#include "board_device.h"
#include "board_model.h"
#include "sim_control.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Board;

// Which way in a pipe instance serves.
enum Way { WAY_STANDIN, WAY_DRIVER };

struct Instance {
    Board *board;
    Way way;
    HANDLE pipe;
    HANDLE cancel;       // set when the instance must end: unplug, or its listening is withdrawn
    HANDLE thread;
    OVERLAPPED io;
    bool connected;
    bool cancelled;
    DWORD in_quota;      // below the output report length for a short-writing board
};

struct Board {
    int index;
    BoardModel model;
    bool plugged;
    int generation;      // raised by a move, so the board comes back under another path
    std::wstring path;
    std::wstring device;     // the device's instance ID while it is plugged at the driver level
    std::vector<Instance *> instances;
    int open_handles;        // the stand-ins' client handles
};

struct Event {
    int board;
    std::string line;
};

struct Server {
    std::wstring session;
    CRITICAL_SECTION lock;   // guards everything below
    std::vector<Board *> boards;
    std::vector<Event> record;
    HANDLE record_file = INVALID_HANDLE_VALUE;
    LARGE_INTEGER start, frequency;
    HANDLE quit;
    bool driver = false;     // boards are devices at the driver level as well
};

Server server;

// Spare listening instances per board: opens may follow each other within microseconds, before
// the server has seen the last one, and a client that finds no listening instance fails
// (ERROR_FILE_NOT_FOUND under Wine, ERROR_PIPE_BUSY on Windows).
constexpr int SPARE_LISTENERS = 8;
constexpr DWORD REPLY_QUOTA = 65536;
constexpr DWORD REPORT_QUOTA = 4096;

// Microseconds since the server started.
int64_t now_us()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t ticks = now.QuadPart - server.start.QuadPart;
    const int64_t frequency = server.frequency.QuadPart;
    return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

// Appends one event to the record and to the record file; the lock is held.
void record_event(const Board &board, const char *kind, const Report *bytes)
{
    std::string line = std::to_string(now_us()) + " " + std::to_string(board.index) + " " + kind;
    if (bytes) {
        static const char digits[] = "0123456789abcdef";
        line += ' ';
        for (uint8_t byte : *bytes) {
            line += digits[byte >> 4];
            line += digits[byte & 15];
        }
    }
    server.record.push_back({board.index, line});
    if (server.record_file != INVALID_HANDLE_VALUE) {
        const std::string text = line + "\n";
        DWORD written = 0;
        WriteFile(server.record_file, text.data(), DWORD(text.size()), &written, nullptr);
    }
}

// The pipe on which the board's device reaches it; one connection per device start.
std::wstring driver_pipe(const Board &board)
{
    return sim_pipe_name(server.session, std::to_wstring(board.index) + L".drv");
}

// The board's pipe path for its current generation.
std::wstring board_path(int index, int generation)
{
    std::wstring suffix = std::to_wstring(index);
    if (generation > 0)
        suffix += L"." + std::to_wstring(generation);
    return sim_pipe_name(server.session, suffix);
}

DWORD WINAPI instance_main(void *param);

// The in-quota the board's instances of a way in are made with now.
DWORD listener_quota(const Board &board, Way way)
{
    if (way == WAY_DRIVER)
        return REPORT_QUOTA;
    // Under Wine a PIPE_NOWAIT write that does not fit the in-quota writes nothing and reports
    // 0 bytes: that is the nearest a pipe comes to a short write (see HidD_GetPreparsedData).
    if (board.model.short_write > 0)
        return DWORD(board.model.outlen - board.model.short_write);
    return REPORT_QUOTA;
}

// Creates one listening instance of the board's pipe for a way in, and its thread; the lock is
// held.
bool start_listener(Board &board, Way way)
{
    const DWORD in_quota = listener_quota(board, way);
    const std::wstring path = way == WAY_DRIVER ? driver_pipe(board) : board.path;
    HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, REPLY_QUOTA, in_quota, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    Instance *instance = new Instance();
    instance->board = &board;
    instance->way = way;
    instance->pipe = pipe;
    instance->in_quota = in_quota;
    instance->cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    instance->io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Small stacks: a board with many spares has as many threads.
    instance->thread = CreateThread(nullptr, 64 * 1024, instance_main, instance,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!instance->thread) {
        CloseHandle(instance->io.hEvent);
        CloseHandle(instance->cancel);
        CloseHandle(pipe);
        delete instance;
        return false;
    }
    board.instances.push_back(instance);
    return true;
}

// How many of the board's instances of a way in wait for a client; the lock is held.
int listening_count(const Board &board, Way way)
{
    int listening = 0;
    for (const Instance *instance : board.instances)
        if (instance->way == way && !instance->connected && !instance->cancelled)
            ++listening;
    return listening;
}

// How many instances a way in keeps listening: the stand-ins' opens may come in quick
// series, while the driver connects once per device start. The lock is held.
int wanted_listeners(const Board &board, Way way)
{
    if (!board.plugged)
        return 0;
    if (way == WAY_DRIVER)
        return server.driver ? 1 : 0;
    return board.model.noopen ? 0 : SPARE_LISTENERS;
}

// Whether the board takes clients on instances made as this one was; the lock is held.
bool may_listen(const Board &board, const Instance &instance)
{
    return wanted_listeners(board, instance.way) > 0 && !instance.cancelled &&
           instance.in_quota == listener_quota(board, instance.way) &&
           listening_count(board, instance.way) <= wanted_listeners(board, instance.way);
}

// Tops up the board's listening instances of both ways in while it can be opened; the lock
// is held.
void ensure_listeners(Board &board)
{
    for (Way way : {WAY_STANDIN, WAY_DRIVER})
        for (int listening = listening_count(board, way);
             listening < wanted_listeners(board, way) && start_listener(board, way); ++listening) {
        }
}

// Ends the board's instances (only the stand-ins' listening ones, or all) and waits until they
// are gone, so that the command that asked for it answers only once its effect holds. Called
// unlocked.
void stop_instances(Board &board, bool listening_standins_only)
{
    std::vector<HANDLE> threads;
    EnterCriticalSection(&server.lock);
    for (Instance *instance : board.instances) {
        if (instance->cancelled ||
            (listening_standins_only && (instance->connected || instance->way != WAY_STANDIN)))
            continue;
        HANDLE thread = nullptr;
        DuplicateHandle(GetCurrentProcess(), instance->thread, GetCurrentProcess(), &thread,
                        SYNCHRONIZE, FALSE, 0);
        if (thread)
            threads.push_back(thread);
        instance->cancelled = true;
        SetEvent(instance->cancel);
    }
    LeaveCriticalSection(&server.lock);
    for (size_t first = 0; first < threads.size(); first += MAXIMUM_WAIT_OBJECTS) {
        const DWORD count = DWORD(std::min<size_t>(MAXIMUM_WAIT_OBJECTS, threads.size() - first));
        if (WaitForMultipleObjects(count, &threads[first], TRUE, 5000) == WAIT_TIMEOUT)
            fprintf(stderr, "simboard: board %d: pipe instances did not end\n", board.index);
    }
    for (HANDLE thread : threads)
        CloseHandle(thread);
}

// Waits for an overlapped operation just started on the instance's pipe. False when the
// instance was cancelled meanwhile; otherwise error holds the outcome (ERROR_SUCCESS,
// ERROR_MORE_DATA, ERROR_BROKEN_PIPE, ...).
bool finish_io(Instance &instance, BOOL started, DWORD &count, DWORD &error)
{
    count = 0;
    error = started ? ERROR_SUCCESS : GetLastError();
    if (!started && error != ERROR_IO_PENDING && error != ERROR_MORE_DATA)
        return WaitForSingleObject(instance.cancel, 0) != WAIT_OBJECT_0;
    HANDLE events[2] = {instance.cancel, instance.io.hEvent};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
        CancelIo(instance.pipe);
        GetOverlappedResult(instance.pipe, &instance.io, &count, TRUE);
        return false;
    }
    error = GetOverlappedResult(instance.pipe, &instance.io, &count, FALSE) ? ERROR_SUCCESS
                                                                           : GetLastError();
    return true;
}

// Waits until a client opens the instance; false when cancelled first.
bool wait_for_client(Instance &instance)
{
    DWORD count = 0, error = 0;
    ResetEvent(instance.io.hEvent);
    const BOOL started = ConnectNamedPipe(instance.pipe, &instance.io);
    // A client may have opened before this call (ERROR_PIPE_CONNECTED), or opened and closed
    // already (ERROR_NO_DATA): both were opens, and the close shows at the first read.
    const DWORD early = started ? ERROR_SUCCESS : GetLastError();
    if (early == ERROR_PIPE_CONNECTED || early == ERROR_NO_DATA)
        return WaitForSingleObject(instance.cancel, 0) != WAIT_OBJECT_0;
    SetLastError(early);
    return finish_io(instance, started, count, error) && error == ERROR_SUCCESS;
}

// Reads one whole output report, however long; false when the client went or the instance
// was cancelled.
bool read_report(Instance &instance, Report &report)
{
    report.clear();
    uint8_t chunk[4096];
    for (;;) {
        DWORD count = 0, error = 0;
        const BOOL started = ReadFile(instance.pipe, chunk, sizeof chunk, nullptr, &instance.io);
        if (!finish_io(instance, started, count, error))
            return false;
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA)
            return false;
        report.insert(report.end(), chunk, chunk + count);
        if (error == ERROR_SUCCESS)
            return true;
    }
}

// Sends one input report; false when the client went or the instance was cancelled.
bool write_report(Instance &instance, const Report &report)
{
    DWORD count = 0, error = 0;
    const BOOL started = WriteFile(instance.pipe, report.data(), DWORD(report.size()), nullptr,
                                   &instance.io);
    return finish_io(instance, started, count, error) && error == ERROR_SUCCESS;
}

// Holds a short-writing client, reading nothing, until it closes or the board goes: a pending
// read would take the client's write whole, past the in-quota that makes it fail.
void hold_client(Instance &instance)
{
    while (WaitForSingleObject(instance.cancel, 20) == WAIT_TIMEOUT)
        if (!PeekNamedPipe(instance.pipe, nullptr, 0, nullptr, nullptr, nullptr))
            return;
}

// Answers the output reports of one connected client until it closes or the board goes. Both
// ways in meet the same model; a short read is the stand-ins' own fault.
void serve_client(Instance &instance)
{
    Board &board = *instance.board;
    if (instance.in_quota < REPORT_QUOTA) {
        hold_client(instance);
        return;
    }
    Report output;
    std::vector<Report> replies;
    while (read_report(instance, output)) {
        EnterCriticalSection(&server.lock);
        record_event(board, "out", &output);
        answer_report(output, now_us(), board.model, replies);
        if (instance.way == WAY_STANDIN && !replies.empty())
            replies.back().resize(replies.back().size() - size_t(board.model.short_read));
        const DWORD delay = DWORD(board.model.delay_ms);
        LeaveCriticalSection(&server.lock);
        if (delay > 0 && WaitForSingleObject(instance.cancel, delay) == WAIT_OBJECT_0)
            return;
        for (const Report &reply : replies)
            if (!write_report(instance, reply))
                return;
    }
}

// Serves client after client on one instance: a closed connection's instance listens again at
// once, since a new thread and pipe instance take Wine long enough for a quick series of opens
// to use up the spares.
DWORD WINAPI instance_main(void *param)
{
    Instance &instance = *static_cast<Instance *>(param);
    Board &board = *instance.board;
    // The driver's connection is the device's, not a program's handle: not counted.
    const bool counted = instance.way == WAY_STANDIN;
    bool listen = true;
    while (listen && wait_for_client(instance)) {
        EnterCriticalSection(&server.lock);
        instance.connected = true;
        if (counted) {
            ++board.open_handles;
            record_event(board, "open", nullptr);
        }
        ensure_listeners(board);
        LeaveCriticalSection(&server.lock);

        serve_client(instance);
        DisconnectNamedPipe(instance.pipe);

        EnterCriticalSection(&server.lock);
        if (counted) {
            --board.open_handles;
            record_event(board, "close", nullptr);
        }
        instance.connected = false;
        listen = may_listen(board, instance);
        LeaveCriticalSection(&server.lock);
    }
    CloseHandle(instance.pipe);
    CloseHandle(instance.io.hEvent);

    EnterCriticalSection(&server.lock);
    for (size_t i = 0; i < board.instances.size(); ++i)
        if (board.instances[i] == &instance)
            board.instances.erase(board.instances.begin() + long(i));
    CloseHandle(instance.cancel);
    CloseHandle(instance.thread);
    delete &instance;
    // Whatever ended this instance, the board stays openable.
    ensure_listeners(board);
    LeaveCriticalSection(&server.lock);
    return 0;
}

// Formats a byte or USB ID for an answer; -1 stands for "nothing".
std::string hex_value(int value)
{
    if (value < 0)
        return "-1";
    char text[8];
    snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Looks a board up by the index in a command word; null when there is no such board.
Board *find_board(const std::string &word)
{
    char *end = nullptr;
    const long index = strtol(word.c_str(), &end, 10);
    if (word.empty() || *end || index < 0 || index >= long(server.boards.size()))
        return nullptr;
    return server.boards[size_t(index)];
}

// Strips a pipe path down to the name under the pipe device, the form in which
// GetFileInformationByHandleEx reports a client handle's pipe ("\kestrum-sim...").
std::wstring bare_pipe_name(const std::wstring &path)
{
    const std::wstring prefix = L"\\\\.\\pipe\\";
    if (path.compare(0, prefix.size(), prefix) == 0)
        return path.substr(prefix.size());
    size_t start = 0;
    while (start < path.size() && path[start] == L'\\')
        ++start;
    return path.substr(start);
}

// Compares pipe names as the pipe file system does: without regard to case.
bool same_pipe(const std::wstring &a, const std::wstring &b)
{
    const std::wstring x = bare_pipe_name(a), y = bare_pipe_name(b);
    return x.size() == y.size() &&
           CompareStringOrdinal(x.c_str(), int(x.size()), y.c_str(), int(y.size()), TRUE) ==
               CSTR_EQUAL;
}

// Before a board's device goes: tells its driver, over the driver's connection, that the board
// is leaving (a message of no bytes, which no report is), and waits until the driver has
// failed the reads that hidclass left with it and closed its end. Wine 10's hidclass stops the
// thread that sent those reads when the device goes without cancelling them; answered after
// that, one would write into freed memory and bring down winedevice.exe with every board
// device of the prefix. Called unlocked.
void release_driver(Board &board)
{
    HANDLE pipe = nullptr;
    EnterCriticalSection(&server.lock);
    for (const Instance *instance : board.instances)
        if (instance->way == WAY_DRIVER && instance->connected && !pipe)
            DuplicateHandle(GetCurrentProcess(), instance->pipe, GetCurrentProcess(), &pipe, 0,
                            FALSE, DUPLICATE_SAME_ACCESS);
    LeaveCriticalSection(&server.lock);
    if (!pipe)
        return;
    OVERLAPPED io = {};
    io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD count = 0;
    const BOOL started = WriteFile(pipe, "", 0, nullptr, &io);
    if (started || GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(io.hEvent, 1000) == WAIT_TIMEOUT)
            CancelIoEx(pipe, &io);
        GetOverlappedResult(pipe, &io, &count, TRUE);
        // The driver's close shows as a pipe that can't be peeked at any more.
        for (int waited = 0; waited < 2000 && PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr,
                                                            nullptr);
             waited += 5)
            Sleep(5);
    }
    CloseHandle(io.hEvent);
    CloseHandle(pipe);
}

// Takes the board out: nothing can open it and every connection ends; at the driver level its
// device is removed first (once its driver has let go), which fails the reads pending on it as
// a real unplug does. Called unlocked.
void unplug_board(Board &board)
{
    EnterCriticalSection(&server.lock);
    const bool was_plugged = board.plugged;
    const std::wstring device = board.device;
    if (was_plugged) {
        board.plugged = false;
        board.device.clear();
        record_event(board, "unplug", nullptr);
    }
    LeaveCriticalSection(&server.lock);
    if (!device.empty())
        release_driver(board);
    if (!device.empty() && !unplug_devices({device}))
        fprintf(stderr, "simboard: board %d: its device could not be removed\n", board.index);
    if (was_plugged)
        stop_instances(board, false);
}

// Plugs the board back in, applying a configuration written before; the lock is held.
void plug_board(Board &board)
{
    if (board.plugged)
        return;
    apply_pending_config(board.model);
    board.plugged = true;
    record_event(board, "plug", nullptr);
    ensure_listeners(board);
}

// Makes the devices of plugged boards that have none yet, at the driver level. Called
// unlocked: the driver connects to its pipe while the device starts.
bool plug_devices_of(const std::vector<Board *> &boards)
{
    if (!server.driver)
        return true;
    std::vector<DevicePlug> plugs;
    EnterCriticalSection(&server.lock);
    for (Board *board : boards)
        if (board->plugged && board->device.empty())
            plugs.push_back({device_instance(server.session, board->index, board->model),
                             driver_pipe(*board), board->model});
    LeaveCriticalSection(&server.lock);
    const bool plugged = plug_devices(plugs);
    EnterCriticalSection(&server.lock);
    for (Board *board : boards)
        if (plugged && board->plugged && board->device.empty())
            board->device = device_instance(server.session, board->index, board->model);
    LeaveCriticalSection(&server.lock);
    return plugged;
}

// Removes every device of the server's boards, so that none stays in the prefix after it.
void unplug_all_devices()
{
    std::vector<std::wstring> devices;
    std::vector<Board *> boards;
    EnterCriticalSection(&server.lock);
    for (Board *board : server.boards) {
        if (!board->device.empty()) {
            devices.push_back(board->device);
            boards.push_back(board);
        }
        board->device.clear();
    }
    LeaveCriticalSection(&server.lock);
    for (Board *board : boards)
        release_driver(*board);
    unplug_devices(devices);
}

std::string answer_ok(const std::string &lines)
{
    return lines + "ok\n";
}

std::string answer_error(const std::string &why)
{
    return "error " + why + "\n";
}

// add KEY=VALUE ...: a new plugged board at the end of the enumeration. A config file's
// boards get their devices all at once afterwards (one run of the device tool).
std::string command_add(const std::string &settings, bool make_device = true)
{
    BoardModel model;
    std::string error;
    if (!apply_settings(settings, model, error))
        return answer_error(error);
    EnterCriticalSection(&server.lock);
    Board *board = new Board();
    board->index = int(server.boards.size());
    board->model = model;
    board->plugged = true;
    board->path = board_path(board->index, 0);
    server.boards.push_back(board);
    ensure_listeners(*board);
    LeaveCriticalSection(&server.lock);
    if (make_device && !plug_devices_of({board}))
        return answer_error("board " + std::to_string(board->index) +
                            ": its device could not be made");
    return answer_ok(std::to_string(board->index) + "\n");
}

// plug N: the board's pipes listen again, and at the driver level its device comes back.
std::string command_plug(Board &board)
{
    EnterCriticalSection(&server.lock);
    plug_board(board);
    LeaveCriticalSection(&server.lock);
    if (!plug_devices_of({&board}))
        return answer_error("board " + std::to_string(board.index) +
                            ": its device could not be made");
    return answer_ok("");
}

// set N KEY=VALUE ...: settings that shape the pipe instances renew the listening ones.
std::string command_set(Board &board, const std::string &settings)
{
    std::string error;
    EnterCriticalSection(&server.lock);
    const int noopen_before = board.model.noopen;
    const DWORD quota_before = listener_quota(board, WAY_STANDIN);
    const bool applied = apply_settings(settings, board.model, error);
    const bool relisten = applied && (noopen_before != board.model.noopen ||
                                      quota_before != listener_quota(board, WAY_STANDIN));
    LeaveCriticalSection(&server.lock);
    if (!applied)
        return answer_error(error);
    if (relisten) {
        stop_instances(board, true);
        EnterCriticalSection(&server.lock);
        ensure_listeners(board);
        LeaveCriticalSection(&server.lock);
    }
    return answer_ok("");
}

// replug N [moved]: out and in again, under a new path when moved.
std::string command_replug(Board &board, const std::string &how)
{
    if (!how.empty() && how != "moved")
        return answer_error("replug takes only 'moved'");
    unplug_board(board);
    EnterCriticalSection(&server.lock);
    if (how == "moved") {
        ++board.generation;
        board.path = board_path(board.index, board.generation);
    }
    LeaveCriticalSection(&server.lock);
    return command_plug(board);
}

// devices: the boards' devices at the driver level; the lock is held.
std::string command_devices()
{
    std::string lines;
    for (const Board *board : server.boards)
        if (!board->device.empty())
            lines += std::to_string(board->index) + " " + sim_narrow(board->device) + "\n";
    return answer_ok(lines);
}

// list: what the setupapi stand-in enumerates; the lock is held.
std::string command_list()
{
    std::string lines;
    for (const Board *board : server.boards)
        lines += std::to_string(board->index) + " " + sim_narrow(board->path) +
                 " plugged=" + std::to_string(board->plugged) +
                 " detail_fail=" + std::to_string(board->model.detail_fail) +
                 " size_query=" + std::to_string(board->model.size_query) + "\n";
    return answer_ok(lines);
}

// attr PIPENAME: what the hid stand-in reports for a handle on that pipe; the lock is held.
std::string command_attr(const std::string &name)
{
    const std::wstring wide = sim_widen(name);
    for (const Board *board : server.boards) {
        if (!same_pipe(board->path, wide))
            continue;
        if (!board->plugged)
            return answer_error("board " + std::to_string(board->index) + " is unplugged");
        const BoardModel &m = board->model;
        return answer_ok("board=" + std::to_string(board->index) + " vid=" + hex_value(m.vid) +
                         " pid=" + hex_value(m.pid) + " version=" + hex_value(m.version) +
                         " inlen=" + std::to_string(m.inlen) + " outlen=" +
                         std::to_string(m.outlen) + " caps_fail=" + std::to_string(m.caps_fail) +
                         " short_write=" + std::to_string(m.short_write) + "\n");
    }
    return answer_error("no board at " + name);
}

// state N: configuration, latches and plug state; the lock is held.
std::string command_state(const Board &board)
{
    const BoardModel &m = board.model;
    int j1_input = 0, j2_input = 0;
    port_inputs(m, now_us(), j1_input, j2_input);
    return answer_ok("pullup=" + hex_value(m.pullup) + " j1dir=" + hex_value(m.j1dir) +
                     " j2dir=" + hex_value(m.j2dir) + " pending_pullup=" +
                     hex_value(m.pending_pullup) + " pending_j1dir=" + hex_value(m.pending_j1dir) +
                     " pending_j2dir=" + hex_value(m.pending_j2dir) + " j1_output=" +
                     hex_value(m.j1_output) + " j2_output=" + hex_value(m.j2_output) +
                     " j1_input=" + hex_value(j1_input) + " j2_input=" + hex_value(j2_input) +
                     " plugged=" + std::to_string(board.plugged) + " generation=" +
                     std::to_string(board.generation) + " path=" + sim_narrow(board.path) +
                     " device=" + (board.device.empty() ? "-" : sim_narrow(board.device)) + "\n");
}

// record [N] and handles [N]: every board, or board N; the lock is held.
std::string command_record(const Board *board)
{
    std::string lines;
    for (const Event &event : server.record)
        if (!board || event.board == board->index)
            lines += event.line + "\n";
    return answer_ok(lines);
}

std::string command_handles(const Board *board)
{
    int count = 0;
    for (const Board *each : server.boards)
        if (!board || each == board)
            count += each->open_handles;
    return answer_ok(std::to_string(count) + "\n");
}

std::string answer_no_board(const std::string &word)
{
    return answer_error("no board '" + word + "'");
}

// The commands that run wholly under the lock; "" for any other.
std::string run_locked_command(const std::string &verb, const std::string &first, Board *board)
{
    if (verb == "list")
        return command_list();
    if (verb == "devices")
        return command_devices();
    if (verb == "attr")
        return command_attr(first);
    if (verb == "clear") {
        server.record.clear();
        return answer_ok("");
    }
    if (verb == "record" || verb == "handles") {
        if (!first.empty() && !board)
            return answer_no_board(first);
        return verb == "record" ? command_record(board) : command_handles(board);
    }
    if (verb == "state") {
        if (!board)
            return answer_no_board(first);
        return command_state(*board);
    }
    return "";
}

// Runs one command line and returns its whole answer, final line included.
std::string run_command(const std::string &line, bool &quit)
{
    std::istringstream words(line);
    std::string verb, first, rest;
    words >> verb >> first;
    std::getline(words >> std::ws, rest);
    quit = verb == "quit";
    if (quit)
        return answer_ok("");
    if (verb == "add")
        return command_add(first + " " + rest);

    // Boards are only ever appended, so a pointer found here stays valid after the lock.
    EnterCriticalSection(&server.lock);
    Board *board = find_board(first);
    const std::string answer = run_locked_command(verb, first, board);
    LeaveCriticalSection(&server.lock);
    if (!answer.empty())
        return answer;

    // These wait for pipe threads, which need the lock to end, or for the device tool.
    if (verb != "set" && verb != "unplug" && verb != "replug" && verb != "plug")
        return answer_error("unknown command '" + verb + "'");
    if (!board)
        return answer_no_board(first);
    if (verb == "set")
        return command_set(*board, rest);
    if (verb == "plug")
        return command_plug(*board);
    if (verb == "unplug") {
        unplug_board(*board);
        return answer_ok("");
    }
    return command_replug(*board, rest);
}

// Serves one control connection: each line received is a command, answered in turn.
DWORD WINAPI control_main(void *param)
{
    HANDLE pipe = param;
    std::string pending;
    char chunk[1024];
    DWORD count = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &count, nullptr) && count > 0) {
        pending.append(chunk, count);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            bool quit = false;
            const std::string answer = run_command(line, quit);
            DWORD written = 0;
            if (!quit)
                WriteFile(pipe, answer.data(), DWORD(answer.size()), &written, nullptr);
            if (quit) {
                // No device may outlive the server: the answer comes once they are gone, and
                // must reach the client before the process ends and takes the pipe.
                unplug_all_devices();
                WriteFile(pipe, answer.data(), DWORD(answer.size()), &written, nullptr);
                FlushFileBuffers(pipe);
                SetEvent(server.quit);
            }
        }
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    return 0;
}

// Creates one instance of the control pipe.
HANDLE create_control_pipe()
{
    const std::wstring name = sim_pipe_name(server.session, L"ctl");
    return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 65536, 4096, 0, nullptr);
}

// Accepts control connections for the life of the server, one thread each.
DWORD WINAPI control_listener_main(void *param)
{
    HANDLE pipe = param;
    for (;;) {
        const bool connected =
            ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        // The next instance before anything else: a client that finds every instance busy
        // has to wait and retry.
        HANDLE next;
        while ((next = create_control_pipe()) == INVALID_HANDLE_VALUE)
            Sleep(10);
        HANDLE thread =
            connected ? CreateThread(nullptr, 0, control_main, pipe, 0, nullptr) : nullptr;
        if (thread)
            CloseHandle(thread);
        else
            CloseHandle(pipe);
        pipe = next;
    }
}

// Adds the boards of a config file: lines "board KEY=VALUE ...", '#' comments.
bool load_config(const wchar_t *path)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "simboard: can't read %ls\n", path);
        return false;
    }
    std::string text;
    char chunk[4096];
    DWORD count = 0;
    while (ReadFile(file, chunk, sizeof chunk, &count, nullptr) && count > 0)
        text.append(chunk, count);
    CloseHandle(file);

    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::string word, settings;
        if (!split_config_line(line, word, settings))
            continue;
        const std::string answer = word == "board" ? command_add(settings, false)
                                                   : answer_error("expected 'board'");
        if (answer.compare(0, 5, "error") == 0) {
            fprintf(stderr, "simboard: %ls:%d: %s", path, number, answer.c_str() + 6);
            return false;
        }
    }
    return true;
}

// simboard ctl SESSION COMMAND...: prints the answer; exit code 0 when it was "ok".
int run_ctl(int argc, wchar_t **argv)
{
    std::wstring command;
    for (int i = 3; i < argc; ++i)
        command += (i > 3 ? L" " : L"") + std::wstring(argv[i]);
    std::string answer;
    const SimReply reply = sim_control_call(argv[2], sim_narrow(command), answer);
    if (reply == SIM_UNREACHABLE) {
        fprintf(stderr, "simboard: no server for session %ls\n", argv[2]);
        return 1;
    }
    if (reply == SIM_REFUSED) {
        fprintf(stderr, "error %s\n", answer.c_str());
        return 1;
    }
    fputs(answer.c_str(), stdout);
    return 0;
}

// simboard serve SESSION [--config FILE] [--record FILE] [--parent PID]
int run_serve(int argc, wchar_t **argv)
{
    server.session = argv[2];
    InitializeCriticalSection(&server.lock);
    QueryPerformanceFrequency(&server.frequency);
    QueryPerformanceCounter(&server.start);
    server.quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    HANDLE parent = nullptr;
    const wchar_t *config = nullptr;
    for (int i = 3; i < argc; i += 2) {
        const std::wstring option = argv[i];
        if (option == L"--driver") {
            server.driver = true;
            --i;   // takes no value
        } else if (i + 1 == argc) {
            fprintf(stderr, "simboard: %ls needs a value\n", argv[i]);
            return 2;
        } else if (option == L"--config") {
            config = argv[i + 1];
        } else if (option == L"--record") {
            server.record_file = CreateFileW(argv[i + 1], FILE_APPEND_DATA,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_ALWAYS, 0, nullptr);
            if (server.record_file == INVALID_HANDLE_VALUE) {
                fprintf(stderr, "simboard: can't open %ls\n", argv[i + 1]);
                return 2;
            }
        } else if (option == L"--parent") {
            parent = OpenProcess(SYNCHRONIZE, FALSE, DWORD(wcstoul(argv[i + 1], nullptr, 10)));
            if (!parent) {
                fprintf(stderr, "simboard: no process %ls\n", argv[i + 1]);
                return 2;
            }
        } else {
            fprintf(stderr, "simboard: unknown option %ls\n", argv[i]);
            return 2;
        }
    }
    // A named mutex claims the session: Wine lets a second server create the control pipe even
    // with FILE_FLAG_FIRST_PIPE_INSTANCE.
    const std::wstring claim = L"Local\\kestrum-sim." + server.session;
    CreateMutexW(nullptr, FALSE, claim.c_str());
    HANDLE control = GetLastError() == ERROR_ALREADY_EXISTS ? INVALID_HANDLE_VALUE
                                                            : create_control_pipe();
    if (control == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "simboard: session %ls is already served\n", server.session.c_str());
        return 2;
    }
    // The device tool is a 64-bit program of the prefix's own: nothing of sim/ may replace
    // its setupapi.dll.
    SetEnvironmentVariableW(L"WINEDLLOVERRIDES", nullptr);
    if (config && !load_config(config))
        return 2;
    if (!plug_devices_of(server.boards)) {
        unplug_all_devices();
        return 2;
    }
    HANDLE listener = CreateThread(nullptr, 0, control_listener_main, control, 0, nullptr);
    if (!listener)
        return 2;
    CloseHandle(listener);

    HANDLE ends[2] = {server.quit, parent};
    WaitForMultipleObjects(parent ? 2 : 1, ends, FALSE, INFINITE);
    unplug_all_devices();
    // Pipe threads are mid-wait; ending the process closes every pipe at once, which is what
    // the clients of a vanished server should see.
    ExitProcess(0);
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    const std::wstring mode = argc > 2 ? argv[1] : L"";
    if (mode == L"serve")
        return run_serve(argc, argv);
    if (mode == L"ctl" && argc > 3)
        return run_ctl(argc, argv);
    fputs("usage: simboard serve SESSION [--config FILE] [--record FILE] [--parent PID]\n"
          "       simboard ctl SESSION COMMAND...\n",
          stderr);
    return 2;
}
