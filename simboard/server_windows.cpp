// simboard.exe: the Windows board server. It serves simulated boards and takes commands on a
// control pipe.
//   simboard serve SESSION [--config FILE] [--record FILE] [--parent PID] [--driver]
//   simboard ctl SESSION COMMAND...
// The boards and the commands are the portable core's (server_commands.cpp); this holds the
// control pipe, the platform's parts and the glue to two ways in, both named pipes
// (board_pipes.cpp): the stand-ins', and with --driver the minidriver's, whose devices
// driver_level.cpp makes and removes.
#include "server_windows.h"

#include "sim_control.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Platform {
    CRITICAL_SECTION lock;   // guards the boards, the record and the pipe instances
    HANDLE record_file = INVALID_HANDLE_VALUE;
    LARGE_INTEGER start, frequency;
    HANDLE quit;
};

Platform platform;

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

} // namespace

void server_lock()
{
    EnterCriticalSection(&platform.lock);
}

void server_unlock()
{
    LeaveCriticalSection(&platform.lock);
}

int64_t server_now_us()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t ticks = now.QuadPart - platform.start.QuadPart;
    const int64_t frequency = platform.frequency.QuadPart;
    return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

void server_write_record(const std::string &line)
{
    if (platform.record_file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(platform.record_file, line.data(), DWORD(line.size()), &written, nullptr);
    }
}

// The board's pipe path for its generation: \\.\pipe\kestrum-sim.<session>.<index>[.<gen>].
std::string server_board_path(int index, int generation)
{
    std::wstring suffix = std::to_wstring(index);
    if (generation > 0)
        suffix += L"." + std::to_wstring(generation);
    return sim_narrow(sim_pipe_name(sim_widen(server_session), suffix));
}

bool server_same_path(const std::string &named, const std::string &path)
{
    return same_pipe(sim_widen(path), sim_widen(named));
}

// Every setting is taken but stall_out: what acts on neither pipe is ignored, as documented.
// A pipe that is not read takes writes until its quota is full, and a driver that held
// hidclass's write would hold every device of the prefix: neither is a device's OUT side.
bool ways_check_settings(const BoardModel &model, std::string &error)
{
    if (model.stall_out == 0)
        return true;
    error = "stall_out acts only on a USB board (simboard serve --usb on Linux)";
    return false;
}

void ways_board_plugged(Board &board)
{
    if (!board.ways)
        board.ways = new BoardWays();
    ensure_listeners(board);
}

bool ways_make_devices(const std::vector<Board *> &boards, std::string &error)
{
    if (plug_devices_of(boards))
        return true;
    error = "board " + std::to_string(boards.front()->index) + ": its device could not be made";
    return false;
}

// At the driver level the device goes first (once its driver has let go), which fails the
// reads pending on it as a real unplug does.
void ways_board_unplugged(Board &board, const std::string &device, bool was_plugged)
{
    if (!device.empty())
        unplug_device(board, device);
    if (was_plugged)
        stop_instances(board, false);
}

// The settings that shape the stand-ins' pipe instances renew the listening ones.
void ways_settings_changed(Board &board, const BoardModel &before)
{
    server_lock();
    const bool relisten = before.noopen != board.model.noopen ||
                          standin_quota(before) != standin_quota(board.model);
    // Unasked reports start and stop at once on every connection.
    if (board.ways)
        wake_instances(board);
    server_unlock();
    if (relisten) {
        stop_instances(board, true);
        server_lock();
        ensure_listeners(board);
        server_unlock();
    }
}

namespace {

// Serves one control connection: each line received is a command, answered in turn.
DWORD WINAPI control_main(void *param)
{
    HANDLE pipe = param;
    std::string pending;
    char chunk[1024];
    DWORD count = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &count, nullptr) && count > 0) {
        pending.append(chunk, count);
        std::string line;
        while (take_line(pending, line)) {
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
                SetEvent(platform.quit);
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
    const std::wstring name = sim_pipe_name(sim_widen(server_session), L"ctl");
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

    int number = 0;
    std::string why;
    if (!add_config_boards(text, number, why)) {
        fprintf(stderr, "simboard: %ls:%d: %s", path, number, why.c_str());
        return false;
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
    const std::wstring session = argv[2];
    server_session = sim_narrow(session);
    InitializeCriticalSection(&platform.lock);
    QueryPerformanceFrequency(&platform.frequency);
    QueryPerformanceCounter(&platform.start);
    platform.quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    HANDLE parent = nullptr;
    const wchar_t *config = nullptr;
    for (int i = 3; i < argc; i += 2) {
        const std::wstring option = argv[i];
        if (option == L"--driver") {
            driver_level = true;
            --i;   // takes no value
        } else if (i + 1 == argc) {
            fprintf(stderr, "simboard: %ls needs a value\n", argv[i]);
            return 2;
        } else if (option == L"--config") {
            config = argv[i + 1];
        } else if (option == L"--record") {
            platform.record_file = CreateFileW(argv[i + 1], FILE_APPEND_DATA,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_ALWAYS, 0, nullptr);
            if (platform.record_file == INVALID_HANDLE_VALUE) {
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
    const std::wstring claim = L"Local\\kestrum-sim." + session;
    CreateMutexW(nullptr, FALSE, claim.c_str());
    HANDLE control = GetLastError() == ERROR_ALREADY_EXISTS ? INVALID_HANDLE_VALUE
                                                            : create_control_pipe();
    if (control == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "simboard: session %ls is already served\n", session.c_str());
        return 2;
    }
    // The device tool is a 64-bit program of the prefix's own: nothing of sim/ may replace
    // its setupapi.dll.
    SetEnvironmentVariableW(L"WINEDLLOVERRIDES", nullptr);
    if (config && !load_config(config))
        return 2;
    if (!plug_devices_of(server_boards)) {
        unplug_all_devices();
        return 2;
    }
    HANDLE listener = CreateThread(nullptr, 0, control_listener_main, control, 0, nullptr);
    if (!listener)
        return 2;
    CloseHandle(listener);

    HANDLE ends[2] = {platform.quit, parent};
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
