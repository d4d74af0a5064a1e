#include "sim_client.h"
#include "sim_control.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace {

// A null process means that no server is running; session keeps its last value even then.
struct Client {
    std::wstring session;
    HANDLE process = nullptr;
    int sessions_started = 0;
};

Client client;

// Waits until the new server answers on its control pipe; false when it ended or never did.
bool wait_for_server(int timeout_ms)
{
    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(timeout_ms);
    std::string answer;
    while (GetTickCount64() < deadline) {
        if (sim_control_call(client.session, "list", answer) == SIM_OK)
            return true;
        // This wait is also the pause between two tries: it lasts up to 20 ms, but ends at once
        // when the process exits, so a failed start doesn't use up the whole timeout.
        if (WaitForSingleObject(client.process, 20) == WAIT_OBJECT_0)
            return false;
    }
    return false;
}

// Adds the boards of config lines "board KEY=VALUE ..."; blank lines and '#' comments pass.
bool add_config_boards(const char *config)
{
    std::istringstream lines(config ? config : "");
    std::string line;
    while (std::getline(lines, line)) {
        std::string word, settings;
        if (!split_config_line(line, word, settings))
            continue;
        if (word != "board") {
            ADD_FAILURE() << "simulated board config: expected 'board' in '" << line << "'";
            return false;
        }
        // sim_add_board has already reported the failure. Boards from earlier lines stay on the
        // server.
        if (sim_add_board(settings) < 0)
            return false;
    }
    return true;
}

// Reads one "<t_us> <board> <kind> [hex]" line of the record; false for anything else.
bool parse_event(const std::string &line, SimEvent &event)
{
    static const struct {
        const char *name;
        SimEvent::Kind kind;
    } kinds[] = {{"open", SimEvent::Open},     {"close", SimEvent::Close},
                 {"out", SimEvent::Output},    {"unplug", SimEvent::Unplug},
                 {"plug", SimEvent::Plug}};
    std::istringstream words(line);
    std::string kind, hex;
    long long time_us = 0;
    if (!(words >> time_us >> event.board >> kind))
        return false;
    // The hex word is optional: when it is missing, hex stays empty and so do the bytes.
    words >> hex;
    event.time_us = time_us;
    // sim_record passes the same event for every line, so the bytes of the line before must go
    // first.
    event.bytes.clear();
    // Two digits make one byte, so "02a1" becomes 0x02, 0xa1; the bound keeps substr on whole
    // pairs.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        event.bytes.push_back(uint8_t(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    for (const auto &each : kinds)
        if (kind == each.name) {
            event.kind = each.kind;
            return true;
        }
    return false;
}

// The suffix brings its own space: "record" becomes "record 2" for board 2 and stays "record" for
// -1, which asks about all boards.
std::string board_suffix(int board)
{
    return board < 0 ? "" : " " + std::to_string(board);
}

// Where simboard.exe is: beside the test program, or in sim/ for one in platform/.
std::wstring server_folder()
{
    const std::wstring own = sim_folder();
    if (GetFileAttributesW((own + L"\\simboard.exe").c_str()) != INVALID_FILE_ATTRIBUTES)
        return own;
    // Swaps the last folder for its sibling: a program in C:\out\platform looks in C:\out\sim.
    return own.substr(0, own.find_last_of(L'\\')) + L"\\sim";
}

// Starts a server of this process's own, with --driver when its boards are to be devices.
bool start_server(const char *config, bool driver)
{
    // Must come before the session is renamed below, because sim_stop sends "quit" to the name
    // still held in client.session.
    sim_stop();
    const DWORD pid = GetCurrentProcessId();
    // Wine hands out a process ID again as soon as it is free, and the server of an ended test
    // process may still be removing its devices: the start time keeps the sessions apart.
    client.session = L"t" + std::to_wstring(pid) + L"-" + std::to_wstring(GetTickCount() % 100000) +
                     L"-" + std::to_wstring(++client.sessions_started);
    const std::wstring folder = server_folder();
    // --parent: a test process that crashes takes its server with it (and its devices).
    std::wstring command = L"\"" + folder + L"\\simboard.exe\" serve " + client.session +
                           L" --parent " + std::to_wstring(pid) + (driver ? L" --driver" : L"");
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    // CreateProcessW may write to its command line, hence the mutable buffer. The program is the
    // first quoted word in it, so a folder with spaces works.
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        folder.c_str(), &startup, &started)) {
        ADD_FAILURE() << "can't start simboard.exe from " << sim_narrow(folder) << ", error "
                      << GetLastError();
        return false;
    }
    // Only the process handle is kept: wait_for_server watches it and sim_stop waits on it, ends
    // it if need be and closes it.
    CloseHandle(started.hThread);
    client.process = started.hProcess;
    if (!wait_for_server(10000)) {
        ADD_FAILURE() << "simboard.exe did not come up";
        sim_stop();
        return false;
    }
    // Set only once the server answers; after a failed start the variable keeps its former value.
    SetEnvironmentVariableW(L"KESTRUM_SIM", client.session.c_str());
    // When a config line fails, the result is false but the server keeps running until sim_stop or
    // the next start.
    return add_config_boards(config);
}

// The value of KEY in the server's answer to "state N"; "" when it has none.
std::string state_word(int board, const char *key)
{
    // The added space lets the first word match too. The marker starts with a space so that a key
    // is found only as a whole word: " pullup=" doesn't match inside "pending_pullup=".
    const std::string state = " " + sim_command("state " + std::to_string(board));
    const std::string marker = std::string(" ") + key + "=";
    const size_t at = state.find(marker);
    if (at == std::string::npos)
        return "";
    const size_t start = at + marker.size();
    // For the last word find_first_of gives npos; the huge count that results makes substr run to
    // the end.
    return state.substr(start, state.find_first_of(" \n", start) - start);
}

} // namespace

std::wstring sim_folder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring full(path, length);
    return full.substr(0, full.find_last_of(L'\\'));
}

bool sim_start(const char *config)
{
    return start_server(config, false);
}

bool sim_start_driver(const char *config)
{
    return start_server(config, true);
}

void sim_stop()
{
    // Makes a repeated stop harmless, and lets start_server call this without knowing whether a
    // server runs.
    if (!client.process)
        return;
    std::string answer;
    sim_control_call(client.session, "quit", answer);
    // The answer to "quit" is ignored; what counts is that the process ends. After 5 seconds it is
    // terminated, so a hung server can't outlive the stop for long.
    if (WaitForSingleObject(client.process, 5000) != WAIT_OBJECT_0)
        TerminateProcess(client.process, 1);
    CloseHandle(client.process);
    client.process = nullptr;
    // KESTRUM_SIM keeps naming the stopped session, so nothing reaches some other server now.
}

std::string sim_command(const std::string &command)
{
    std::string answer;
    // Without a process the pipe isn't tried at all. An empty result alone doesn't prove failure,
    // since a command answered by just "ok" gives one too.
    const SimReply reply = client.process ? sim_control_call(client.session, command, answer)
                                          : SIM_UNREACHABLE;
    if (reply == SIM_REFUSED) {
        ADD_FAILURE() << "simulated board refused '" << command << "': " << answer;
        return "";
    }
    if (reply == SIM_UNREACHABLE) {
        ADD_FAILURE() << "no simulated board server for '" << command << "'";
        return "";
    }
    return answer;
}

int sim_add_board(const std::string &settings)
{
    const std::string answer = sim_command("add " + settings);
    return answer.empty() ? -1 : atoi(answer.c_str());
}

void sim_set(int board, const std::string &settings)
{
    sim_command("set " + std::to_string(board) + " " + settings);
}

std::wstring sim_device_path(int board)
{
    return sim_widen(state_word(board, "path"));
}

std::wstring sim_device_instance(int board)
{
    const std::string device = state_word(board, "device");
    // The server writes "-" for a board without a device; callers get an empty string instead.
    return device == "-" ? L"" : sim_widen(device);
}

std::vector<SimEvent> sim_record(int board)
{
    std::istringstream lines(sim_command("record" + board_suffix(board)));
    std::vector<SimEvent> events;
    std::string line;
    SimEvent event = {};
    while (std::getline(lines, line))
        if (parse_event(line, event))
            events.push_back(event);
    return events;
}

std::vector<SimEvent> sim_outputs(int board)
{
    std::vector<SimEvent> outputs;
    // Fetches the whole record and filters it here, so each call costs a full round trip.
    for (const SimEvent &event : sim_record(board))
        if (event.kind == SimEvent::Output)
            outputs.push_back(event);
    return outputs;
}

void sim_clear_record()
{
    sim_command("clear");
}

int sim_open_handles(int board)
{
    return atoi(sim_command("handles" + board_suffix(board)).c_str());
}

int sim_wait_open_handles(int expected, int board, int timeout_ms)
{
    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(timeout_ms);
    int count = sim_open_handles(board);
    // The count is read once before the deadline matters, so a timeout of 0 still gives a current
    // value. The caller must compare the result with expected, as running out of time isn't
    // reported otherwise.
    while (count != expected && GetTickCount64() < deadline) {
        Sleep(5);
        count = sim_open_handles(board);
    }
    return count;
}

int sim_wait_listening(int count, int board, int timeout_ms)
{
    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(timeout_ms);
    int listening = atoi(sim_command("listening" + board_suffix(board)).c_str());
    while (listening < count && GetTickCount64() < deadline) {
        Sleep(5);
        listening = atoi(sim_command("listening" + board_suffix(board)).c_str());
    }
    return listening;
}

bool sim_wait_outputs(size_t count, int board, int timeout_ms)
{
    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(timeout_ms);
    // More outputs than count also satisfy the wait.
    while (sim_outputs(board).size() < count) {
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(5);
    }
    return true;
}

SimBoardState sim_state(int board)
{
    const std::string state = sim_command("state " + std::to_string(board));
    // These defaults remain for words the answer lacks: after a failed command every number is -1
    // and the board counts as unplugged.
    long pullup = -1, j1dir = -1, j2dir = -1, pending_pullup = -1, pending_j1dir = -1,
         pending_j2dir = -1, j1_output = -1, j2_output = -1, plugged = 0, unsent = -1;
    const SettingWord words[] = {
        {"pullup", &pullup},
        {"j1dir", &j1dir},
        {"j2dir", &j2dir},
        {"pending_pullup", &pending_pullup},
        {"pending_j1dir", &pending_j1dir},
        {"pending_j2dir", &pending_j2dir},
        {"j1_output", &j1_output},
        {"j2_output", &j2_output},
        {"plugged", &plugged},
        {"unsent", &unsent},
    };
    parse_setting_words(state, words, sizeof words / sizeof words[0]);
    // The values are matched to SimBoardState by position, so their order must follow its fields.
    return {int(pullup),         int(j1dir),         int(j2dir),     int(pending_pullup),
            int(pending_j1dir),  int(pending_j2dir), int(j1_output), int(j2_output),
            plugged != 0,        int(unsent)};
}

bool sim_wait_replies_sent(int board, int timeout_ms)
{
    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(timeout_ms);
    // A missing unsent word reads as -1, which doesn't count as finished, so the wait goes on.
    while (sim_state(board).unsent != 0) {
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(5);
    }
    return true;
}
