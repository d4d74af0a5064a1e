// The boards' pipe instances, by which two ways in reach a board: the stand-ins' (the pipe's
// path is the device path the program opens, with spare listening instances) and the driver's
// (one connection per device, which forwards the reports that Wine's HID stack hands down).
// One thread per pipe instance: each waits on its own I/O and on a cancel event, so that an
// unplug can end every instance of a board at once.
#include "server_windows.h"

#include "server_record.h"
#include "sim_control.h"

#include <algorithm>
#include <cstdio>

struct PipeInstance {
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

namespace {

// Spare listening instances per board: opens may follow each other within microseconds, before
// the server has seen the last one, and a client that finds no listening instance fails
// (ERROR_FILE_NOT_FOUND under Wine, ERROR_PIPE_BUSY on Windows).
constexpr int SPARE_LISTENERS = 8;
constexpr DWORD REPLY_QUOTA = 65536;
constexpr DWORD REPORT_QUOTA = 4096;

DWORD WINAPI instance_main(void *param);

// The in-quota the board's instances of a way in are made with now.
DWORD listener_quota(const Board &board, Way way)
{
    return way == WAY_DRIVER ? REPORT_QUOTA : standin_quota(board.model);
}

// Creates one listening instance of the board's pipe for a way in, and its thread. Locked.
bool start_listener(Board &board, Way way)
{
    const DWORD in_quota = listener_quota(board, way);
    const std::wstring path = way == WAY_DRIVER ? driver_pipe(board) : sim_widen(board.path);
    HANDLE pipe = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, REPLY_QUOTA, in_quota, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    PipeInstance *instance = new PipeInstance();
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
    board.ways->instances.push_back(instance);
    return true;
}

// How many of the board's instances of a way in wait for a client. Locked.
int listening_count(const Board &board, Way way)
{
    int listening = 0;
    for (const PipeInstance *instance : board.ways->instances)
        if (instance->way == way && !instance->connected && !instance->cancelled)
            ++listening;
    return listening;
}

// How many instances a way in keeps listening: the stand-ins' opens may come in quick
// series, while the driver connects once per device start. Locked.
int wanted_listeners(const Board &board, Way way)
{
    if (!board.plugged)
        return 0;
    if (way == WAY_DRIVER)
        return driver_level ? 1 : 0;
    return board.model.noopen ? 0 : SPARE_LISTENERS;
}

// Whether the board takes clients on instances made as this one was. Locked.
bool may_listen(const Board &board, const PipeInstance &instance)
{
    return wanted_listeners(board, instance.way) > 0 && !instance.cancelled &&
           instance.in_quota == listener_quota(board, instance.way) &&
           listening_count(board, instance.way) <= wanted_listeners(board, instance.way);
}

// Waits for an overlapped operation just started on the instance's pipe. False when the
// instance was cancelled meanwhile; otherwise error holds the outcome (ERROR_SUCCESS,
// ERROR_MORE_DATA, ERROR_BROKEN_PIPE, ...).
bool finish_io(PipeInstance &instance, BOOL started, DWORD &count, DWORD &error)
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
bool wait_for_client(PipeInstance &instance)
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
bool read_report(PipeInstance &instance, Report &report)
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
bool write_report(PipeInstance &instance, const Report &report)
{
    DWORD count = 0, error = 0;
    const BOOL started = WriteFile(instance.pipe, report.data(), DWORD(report.size()), nullptr,
                                   &instance.io);
    return finish_io(instance, started, count, error) && error == ERROR_SUCCESS;
}

// Holds a short-writing client, reading nothing, until it closes or the board goes: a pending
// read would take the client's write whole, past the in-quota that makes it fail.
void hold_client(PipeInstance &instance)
{
    while (WaitForSingleObject(instance.cancel, 20) == WAIT_TIMEOUT)
        if (!PeekNamedPipe(instance.pipe, nullptr, 0, nullptr, nullptr, nullptr))
            return;
}

// Answers the output reports of one connected client until it closes or the board goes. Both
// ways in meet the same model; a short read is the stand-ins' own fault.
void serve_client(PipeInstance &instance)
{
    Board &board = *instance.board;
    if (instance.in_quota < REPORT_QUOTA) {
        hold_client(instance);
        return;
    }
    Report output;
    std::vector<Report> replies;
    while (read_report(instance, output)) {
        server_lock();
        record_event(board.index, "out", &output);
        answer_report(output, server_now_us(), board.model, replies);
        if (instance.way == WAY_STANDIN && !replies.empty())
            replies.back().resize(replies.back().size() - size_t(board.model.short_read));
        const DWORD delay = DWORD(board.model.delay_ms);
        server_unlock();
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
    PipeInstance &instance = *static_cast<PipeInstance *>(param);
    Board &board = *instance.board;
    // The driver's connection is the device's, not a program's handle: not counted.
    const bool counted = instance.way == WAY_STANDIN;
    bool listen = true;
    while (listen && wait_for_client(instance)) {
        server_lock();
        instance.connected = true;
        if (counted) {
            ++board.open_handles;
            record_event(board.index, "open", nullptr);
        }
        ensure_listeners(board);
        server_unlock();

        serve_client(instance);
        DisconnectNamedPipe(instance.pipe);

        server_lock();
        if (counted) {
            --board.open_handles;
            record_event(board.index, "close", nullptr);
        }
        instance.connected = false;
        listen = may_listen(board, instance);
        server_unlock();
    }
    CloseHandle(instance.pipe);
    CloseHandle(instance.io.hEvent);

    server_lock();
    std::vector<PipeInstance *> &instances = board.ways->instances;
    for (size_t i = 0; i < instances.size(); ++i)
        if (instances[i] == &instance)
            instances.erase(instances.begin() + long(i));
    CloseHandle(instance.cancel);
    CloseHandle(instance.thread);
    delete &instance;
    // Whatever ended this instance, the board stays openable.
    ensure_listeners(board);
    server_unlock();
    return 0;
}

} // namespace

DWORD standin_quota(const BoardModel &model)
{
    // Under Wine a PIPE_NOWAIT write that does not fit the in-quota writes nothing and reports
    // 0 bytes: that is the nearest a pipe comes to a short write (see HidD_GetPreparsedData).
    if (model.short_write > 0)
        return DWORD(model.outlen - model.short_write);
    return REPORT_QUOTA;
}

std::wstring driver_pipe(const Board &board)
{
    return sim_pipe_name(sim_widen(server_session), std::to_wstring(board.index) + L".drv");
}

void ensure_listeners(Board &board)
{
    for (Way way : {WAY_STANDIN, WAY_DRIVER})
        for (int listening = listening_count(board, way);
             listening < wanted_listeners(board, way) && start_listener(board, way); ++listening) {
        }
}

void stop_instances(Board &board, bool listening_standins_only)
{
    std::vector<HANDLE> threads;
    server_lock();
    for (PipeInstance *instance : board.ways->instances) {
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
    server_unlock();
    for (size_t first = 0; first < threads.size(); first += MAXIMUM_WAIT_OBJECTS) {
        const DWORD count = DWORD(std::min<size_t>(MAXIMUM_WAIT_OBJECTS, threads.size() - first));
        if (WaitForMultipleObjects(count, &threads[first], TRUE, 5000) == WAIT_TIMEOUT)
            fprintf(stderr, "simboard: board %d: pipe instances did not end\n", board.index);
    }
    for (HANDLE thread : threads)
        CloseHandle(thread);
}

HANDLE duplicate_driver_connection(const Board &board)
{
    HANDLE pipe = nullptr;
    for (const PipeInstance *instance : board.ways->instances)
        if (instance->way == WAY_DRIVER && instance->connected && !pipe)
            DuplicateHandle(GetCurrentProcess(), instance->pipe, GetCurrentProcess(), &pipe, 0,
                            FALSE, DUPLICATE_SAME_ACCESS);
    return pipe;
}
