// The boards' pipe instances, by which two ways in reach a board: the stand-ins' (the pipe's
// path is the device path the program opens, with spare listening instances) and the driver's
// (one connection per device, which forwards the reports that Wine's HID stack hands down).
// One thread per pipe instance: each waits on its own I/O, its timers and a cancel event, so
// that an unplug can end every instance of a board at once. A connected instance reads the
// client's output reports while it writes input reports to it, so that replies held back
// (delay_ms) and unasked reports (stray_ms) go out in their time whatever the client does.
#include "server_windows.h"

#include "server_record.h"
#include "sim_control.h"

#include <algorithm>
#include <cstdio>
#include <deque>

struct PipeInstance {
    Board *board;
    Way way;
    HANDLE pipe;
    HANDLE cancel;       // set when the instance must end: unplug, or its listening is withdrawn
    HANDLE wake;         // set when the board's settings change (auto-reset)
    HANDLE thread;
    OVERLAPPED io;       // connecting, and reading output reports
    OVERLAPPED write_io; // the input report being written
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
    instance->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    instance->io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    instance->write_io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Small stacks: a board with many spares has as many threads.
    instance->thread = CreateThread(nullptr, 64 * 1024, instance_main, instance,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!instance->thread) {
        CloseHandle(instance->io.hEvent);
        CloseHandle(instance->write_io.hEvent);
        CloseHandle(instance->wake);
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
    // Only from here does an open find this instance: a client that waits for the spares
    // waits for this count, not for the closes before it.
    const bool counted = instance.way == WAY_STANDIN;
    if (counted) {
        server_lock();
        ++instance.board->listening;
        server_unlock();
    }
    SetLastError(early);
    const bool connected = finish_io(instance, started, count, error) && error == ERROR_SUCCESS;
    if (counted) {
        server_lock();
        --instance.board->listening;
        server_unlock();
    }
    return connected;
}

// An input report waiting to go out to the client, and when.
struct Outgoing {
    int64_t due_us;
    Report report;
};

// One connected client's traffic: the output report being read, the input reports queued
// for it in order, the one being written. Its I/O is overlapped on the instance's pipe, one
// read and one write at a time.
struct ClientTraffic {
    bool reads = true;          // a short-writing client's reports are never read
    bool reading = false, writing = false;
    bool writing_reply = false; // what is being written answers a command (not a stray)
    uint8_t chunk[4096];
    Report output;              // the output report read so far
    Report written;             // the input report being written; kept until it is done
    std::deque<Outgoing> queue; // replies made, in order, each due at its command's delay
    int64_t next_stray_us = -1; // when the next unasked report is due; -1: none is
};

// Starts reading the client's next output report; false when the client went.
bool start_read(PipeInstance &instance, ClientTraffic &traffic)
{
    if (ReadFile(instance.pipe, traffic.chunk, sizeof traffic.chunk, nullptr, &instance.io) ||
        GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_MORE_DATA) {
        traffic.reading = true;   // the event is set however the read ends
        return true;
    }
    return false;
}

// Starts writing an input report; false when the client went.
bool start_write(PipeInstance &instance, ClientTraffic &traffic, const Report &report,
                 bool reply)
{
    traffic.written = report;
    traffic.writing_reply = reply;
    if (WriteFile(instance.pipe, traffic.written.data(), DWORD(traffic.written.size()), nullptr,
                  &instance.write_io) ||
        GetLastError() == ERROR_IO_PENDING) {
        traffic.writing = true;
        return true;
    }
    return false;
}

// A read has ended: a whole output report is answered, its replies queued at their time;
// false when the client went.
bool finish_read(PipeInstance &instance, ClientTraffic &traffic)
{
    Board &board = *instance.board;
    traffic.reading = false;
    DWORD count = 0;
    const DWORD error = GetOverlappedResult(instance.pipe, &instance.io, &count, FALSE)
                            ? ERROR_SUCCESS
                            : GetLastError();
    if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA)
        return false;
    traffic.output.insert(traffic.output.end(), traffic.chunk, traffic.chunk + count);
    if (error == ERROR_MORE_DATA)
        return true;
    std::vector<Report> replies;
    server_lock();
    record_event(board.index, "out", &traffic.output);
    const int64_t now = server_now_us();
    answer_report(traffic.output, now, board.model, replies);
    if (instance.way == WAY_STANDIN && !replies.empty())
        replies.back().resize(replies.back().size() - size_t(board.model.short_read));
    // Each reply keeps the delay in force when its command came, behind the earlier ones.
    const int64_t due = now + int64_t(board.model.delay_ms) * 1000;
    board.unsent_replies += int(replies.size());
    server_unlock();
    for (Report &reply : replies)
        traffic.queue.push_back({due, std::move(reply)});
    traffic.output.clear();
    return true;
}

// A write has ended; false when the client went.
bool finish_write(PipeInstance &instance, ClientTraffic &traffic)
{
    traffic.writing = false;
    DWORD count = 0;
    const bool written = GetOverlappedResult(instance.pipe, &instance.write_io, &count, FALSE);
    if (traffic.writing_reply) {
        server_lock();
        --instance.board->unsent_replies;
        server_unlock();
    }
    return written;
}

// Starts writing what is due now, a reply before an unasked report. An unasked report that
// finds a write still waiting for the client is dropped, as a device's interrupt endpoint
// holds one report. Returns how long to wait for the next thing due (INFINITE: nothing is);
// alive false when the client went.
DWORD send_due(PipeInstance &instance, ClientTraffic &traffic, bool &alive)
{
    Board &board = *instance.board;
    Report stray;
    server_lock();
    const int64_t now = server_now_us();
    const int64_t period_us = int64_t(board.model.stray_ms) * 1000;
    // Armed when the setting comes, again when it shortens.
    if (period_us == 0)
        traffic.next_stray_us = -1;
    else if (traffic.next_stray_us < 0 || traffic.next_stray_us > now + period_us)
        traffic.next_stray_us = now + period_us;
    const bool stray_due = traffic.next_stray_us >= 0 && traffic.next_stray_us <= now;
    const bool reply_due =
        !traffic.writing && !traffic.queue.empty() && traffic.queue.front().due_us <= now;
    if (stray_due && !traffic.writing && !reply_due)
        stray_report(board.model, now, stray);
    server_unlock();

    if (stray_due) {
        traffic.next_stray_us += period_us;
        if (traffic.next_stray_us <= now)
            traffic.next_stray_us = now + period_us;
    }
    alive = true;
    if (reply_due) {
        alive = start_write(instance, traffic, traffic.queue.front().report, true);
        traffic.queue.pop_front();
        if (!alive) {
            server_lock();
            --board.unsent_replies;
            server_unlock();
        }
    } else if (!stray.empty()) {
        alive = start_write(instance, traffic, stray, false);
    }
    int64_t next = traffic.next_stray_us;
    const int64_t reply_us = traffic.queue.empty() ? -1 : traffic.queue.front().due_us;
    if (!traffic.writing && reply_us >= 0 && (next < 0 || reply_us < next))
        next = reply_us;
    if (next < 0)
        return INFINITE;
    return DWORD(std::max<int64_t>(0, (next - now + 999) / 1000));
}

// Ends the client's I/O still under way and forgets its queued replies.
void end_traffic(PipeInstance &instance, ClientTraffic &traffic)
{
    CancelIo(instance.pipe);
    DWORD count = 0;
    if (traffic.reading)
        GetOverlappedResult(instance.pipe, &instance.io, &count, TRUE);
    if (traffic.writing)
        GetOverlappedResult(instance.pipe, &instance.write_io, &count, TRUE);
    server_lock();
    instance.board->unsent_replies -=
        int(traffic.queue.size()) + (traffic.writing && traffic.writing_reply ? 1 : 0);
    server_unlock();
}

// Serves one connected client until it closes or the board goes: answers its output reports
// (both ways in meet the same model; a short read is the stand-ins' own fault) and sends the
// input reports in their time. A short-writing client is never read: a pending read would
// take its write whole, past the in-quota that makes the write fail.
void serve_client(PipeInstance &instance)
{
    ClientTraffic traffic;
    traffic.reads = instance.in_quota >= REPORT_QUOTA;
    bool alive = true;
    while (alive) {
        if (traffic.reads && !traffic.reading && !start_read(instance, traffic))
            break;
        DWORD timeout = send_due(instance, traffic, alive);
        if (!alive)
            break;
        // A client that is not read shows its close only to a peek.
        if (!traffic.reads)
            timeout = std::min<DWORD>(timeout, 20);
        HANDLE events[4] = {instance.cancel, instance.wake};
        DWORD count = 2, read_index = 0, write_index = 0;
        if (traffic.reading) {
            read_index = count;
            events[count++] = instance.io.hEvent;
        }
        if (traffic.writing) {
            write_index = count;
            events[count++] = instance.write_io.hEvent;
        }
        const DWORD result = WaitForMultipleObjects(count, events, FALSE, timeout);
        if (result == WAIT_FAILED || result == WAIT_OBJECT_0)
            break;
        if (result == WAIT_TIMEOUT) {
            if (!traffic.reads)
                alive = PeekNamedPipe(instance.pipe, nullptr, 0, nullptr, nullptr, nullptr);
            continue;
        }
        const DWORD which = result - WAIT_OBJECT_0;
        if (traffic.reading && which == read_index)
            alive = finish_read(instance, traffic);
        else if (traffic.writing && which == write_index)
            alive = finish_write(instance, traffic);
    }
    end_traffic(instance, traffic);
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
    CloseHandle(instance.write_io.hEvent);
    CloseHandle(instance.wake);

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

void wake_instances(Board &board)
{
    for (PipeInstance *instance : board.ways->instances)
        SetEvent(instance->wake);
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
