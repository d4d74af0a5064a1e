// The board server's own interfaces: the record and handle count, commands it refuses, and
// what shell scripts use: config file, record file, ctl mode and --parent.
#include "sim_client.h"
#include "sim_control.h"
#include "sim_test_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Starts simboard.exe with the given arguments; stdout, if asked for, goes to a pipe.
HANDLE start_simboard(const std::wstring &arguments, HANDLE *stdout_read = nullptr)
{
    // The folder is quoted because it may contain spaces. The arguments go in as they are, so a
    // caller that passes a path has to quote it itself.
    std::wstring command = L"\"" + sim_folder() + L"\\simboard.exe\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    HANDLE write_end = nullptr;
    if (stdout_read) {
        // An inheritable security descriptor lets the child use the write end as its stdout. It
        // applies to both ends of the pipe, so the read end is taken out of inheritance just
        // below.
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        if (!CreatePipe(stdout_read, &write_end, &inherit, 0))
            return nullptr;
        SetHandleInformation(*stdout_read, HANDLE_FLAG_INHERIT, 0);
        // This flag replaces all three standard handles at once, so stderr and stdin are filled
        // with this process's own, or the child would have none.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write_end;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION started = {};
    // CreateProcessW may write into its command line, hence the writable buffer instead of
    // c_str(). Inheritance is switched on only when there is a pipe to pass; a server started
    // without one gets none of this process's inheritable handles.
    const BOOL ok = CreateProcessW(nullptr, &command[0], nullptr, nullptr, stdout_read != nullptr,
                                   CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started);
    // The child has its own copy by now. While this one stayed open, the read loop in run_ctl
    // would never see the end of the output.
    if (write_end)
        CloseHandle(write_end);
    if (!ok)
        return nullptr;
    // The process handle goes to the caller, who waits on it and closes it.
    CloseHandle(started.hThread);
    return started.hProcess;
}

// Runs "simboard ctl ..." to its end; the exit code, with what it printed in output.
DWORD run_ctl(const std::wstring &session, const std::wstring &command, std::string &output)
{
    HANDLE read_end = nullptr;
    // 0xFFFF stands for a process that could not be started, apart from the exit codes 0 and 1
    // that the tests expect of ctl.
    HANDLE process = start_simboard(L"ctl " + session + L" " + command, &read_end);
    output.clear();
    if (!process)
        return 0xFFFF;
    char chunk[1024];
    DWORD count = 0;
    // The pipe is drained before the wait: a child that filled it would block in its write and
    // never exit. The loop ends when the child's exit closes the last write end and ReadFile
    // fails.
    while (ReadFile(read_end, chunk, sizeof chunk, &count, nullptr) && count > 0)
        output.append(chunk, count);
    CloseHandle(read_end);
    WaitForSingleObject(process, 10000);
    DWORD code = 0xFFFF;
    // If the wait above timed out, this gives STILL_ACTIVE (259), which no test accepts.
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    return code;
}

// Waits until the session's server answers; false after timeout_ms.
bool wait_for_session(const std::wstring &session, int timeout_ms)
{
    std::string answer;
    const DWORD start = GetTickCount();
    // The session is asked at least once, even with a timeout of 0. The unsigned subtraction stays
    // right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
    while (sim_control_call(session, "list", answer) != SIM_OK) {
        if (GetTickCount() - start >= DWORD(timeout_ms))
            return false;
        Sleep(20);
    }
    return true;
}

// Writes text to a new file; the file's path.
std::wstring write_temp_file(const std::wstring &name, const std::string &text)
{
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    // GetTempPathW ends its result with a backslash, so the name can follow directly.
    const std::wstring path = folder + name;
    // CREATE_ALWAYS empties a file left by an earlier run. Share mode 0 keeps others out until the
    // close below, so the file must be written before the server that reads it starts.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    CloseHandle(file);
    return path;
}

std::string read_file(const std::wstring &path)
{
    // Sharing for writing lets this open succeed even while a running server holds the file open
    // to append to it.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    std::string text;
    char chunk[4096];
    DWORD count = 0;
    while (ReadFile(file, chunk, sizeof chunk, &count, nullptr) && count > 0)
        text.append(chunk, count);
    CloseHandle(file);
    return text;
}

size_t count_lines(const std::string &text)
{
    // Newlines are counted, so a last line without one is left out: "a\nb" gives 1.
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// A session name of this process's own, apart from sim_start's.
std::wstring own_session(const wchar_t *name)
{
    // With process ID 1234, "conf" becomes shell1234-conf. The ID keeps test programs that run at
    // the same time apart; the name keeps the tests of one program apart.
    return L"shell" + std::to_wstring(GetCurrentProcessId()) + L"-" + name;
}

} // namespace

// Takes two boards through opens, a write, closes and an unplug, then checks the record against
// the expected order for each board. The waits between steps matter: the server notices events in
// its own time, and without them the order would not be fixed.
TEST(SimServer, RecordsEveryEventAndCountsOpenHandles)
{
    ASSERT_TRUE(sim_start("board\nboard pid=0x0121\n"));
    Device first, second, other;
    ASSERT_TRUE(open_board(sim_device_path(0), first));
    ASSERT_TRUE(open_board(sim_device_path(0), second));
    ASSERT_TRUE(open_board(sim_device_path(1), other));
    EXPECT_EQ(sim_wait_open_handles(2, 0), 2);
    EXPECT_EQ(sim_wait_open_handles(1, 1), 1);
    EXPECT_EQ(sim_open_handles(), 3);

    // The report ID takes report[0], so command byte 0 lands in report[1]. The last byte is then
    // set to 0x7E, so that the comparison with the record covers the tail of the report and not
    // just the command at its front.
    Bytes sent = command_report(first, {{0, 0x20}, {1, 0x01}, {2, 0x5A}, {3, 0x02}, {4, 0x03}});
    sent.back() = 0x7E;
    ASSERT_EQ(write_bytes(first, sent), sent.size());
    // The report must be in the record before the second handle closes, or Close could come ahead
    // of Output in board0.
    ASSERT_TRUE(sim_wait_outputs(1, 0));
    close_board(second);
    EXPECT_EQ(sim_wait_open_handles(1, 0), 1);
    // The handle "other" is still open here. The unplug itself ends it for the server, which is
    // why board1 expects Close right after Unplug, long before close_board(other).
    sim_command("unplug 1");
    sim_command("plug 1");

    using K = SimEvent::Kind;
    const std::vector<K> board0 = {K::Open, K::Open, K::Output, K::Close};
    const std::vector<K> board1 = {K::Open, K::Unplug, K::Close, K::Plug};
    const std::vector<SimEvent> all = sim_record();
    ASSERT_EQ(all.size(), board0.size() + board1.size());
    std::vector<K> seen0, seen1;
    // Events are split by board because the expected order is stated per board, while the times
    // must not go back anywhere in the whole record.
    for (size_t i = 0; i < all.size(); ++i) {
        (all[i].board == 0 ? seen0 : seen1).push_back(all[i].kind);
        if (i > 0) {
            EXPECT_GE(all[i].time_us, all[i - 1].time_us);
        }
        if (all[i].kind == K::Output) {
            EXPECT_EQ(all[i].bytes, sent);
        } else {
            EXPECT_TRUE(all[i].bytes.empty());
        }
    }
    EXPECT_EQ(seen0, board0);
    EXPECT_EQ(seen1, board1);
    const std::vector<SimEvent> only1 = sim_record(1);
    ASSERT_EQ(only1.size(), board1.size());
    for (const SimEvent &event : only1)
        EXPECT_EQ(event.board, 1);
    EXPECT_EQ(sim_outputs().size(), 1u);

    sim_clear_record();
    EXPECT_TRUE(sim_record().empty());
    // Closing "first" adds one event. Closing "other" adds none, as its Close was already recorded
    // at the unplug and has been cleared with the rest.
    close_board(first);
    close_board(other);
    EXPECT_EQ(sim_wait_open_handles(0), 0);
    EXPECT_EQ(sim_record().size(), 1u) << "only the close of the first handle";
    sim_stop();
}

TEST(SimServer, QuickSuccessiveOpensFindAListeningInstance)
{
    ASSERT_TRUE(sim_start("board\n"));
    const std::wstring path = sim_device_path(0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // The spares listening again after the last round's closes (which a loaded machine may
        // take a moment over) ...
        ASSERT_GE(sim_wait_listening(7, 0), 7);
        // ... then back to back, before the server has seen any of them: a probe and a
        // connection, and a few more besides.
        HANDLE handles[6];
        for (HANDLE &handle : handles) {
            handle = open_path(path);
            EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        }
        for (HANDLE handle : handles)
            CloseHandle(handle);
        HANDLE reopened = open_path(path);
        EXPECT_NE(reopened, INVALID_HANDLE_VALUE) << "open right after a close";
        CloseHandle(reopened);
        EXPECT_EQ(sim_wait_open_handles(0, 0), 0);
    }
    const std::vector<SimEvent> events = sim_record(0);
    EXPECT_EQ(events.size(), 3u * 7u * 2u) << "an open and a close for each";
    sim_stop();
}

TEST(SimServer, RefusesBadCommandsAndLeavesTheBoardAsItWas)
{
    ASSERT_TRUE(sim_start("board\n"));
    // There is one board, number 0, so indexes such as 5, 7, 9 and 2 name no board. 0x10000 is one
    // more than a 16-bit vendor ID can hold. "set 0 vid=0x1111 noopen=2" puts a good setting
    // before a bad one, so the checks after the loop can tell whether a refused command was
    // applied in part.
    const char *const refused[] = {
        "add bogus=1",        "add inlen=4097",        "add vid=0x10000",
        "add short_read=65",  "add short_write=70",    "add vid",
        "set 5 vid=1",        "set x vid=1",           "set 0 vid=0x1111 noopen=2",
        "unplug 7",           "replug 0 sideways",     "record 9",
        "handles 2",          "state",                 "attr \\kestrum-sim.nobody.0",
        "frobnicate",         "add stall_out=1",       "set 0 stall_out=1",
    };
    for (const char *command : refused) {
        std::string answer;
        EXPECT_EQ(sim_control_call(sim_session_name(), command, answer), SIM_REFUSED) << command;
        EXPECT_FALSE(answer.empty()) << command << " gives a reason";
    }
    HIDD_ATTRIBUTES attributes = {};
    HANDLE probe = open_path(sim_device_path(0));
    ASSERT_NE(probe, INVALID_HANDLE_VALUE) << "noopen=2 was refused whole";
    EXPECT_TRUE(HidD_GetAttributes(probe, &attributes));
    EXPECT_EQ(attributes.VendorID, 0x1352) << "vid=0x1111 was refused with its command";
    CloseHandle(probe);
    EXPECT_TRUE(sim_state(0).plugged);
    sim_stop();
}

TEST(SimServer, ServesShellScriptsFromAConfigFileWithARecordFile)
{
    const std::wstring session = own_session(L"conf");
    // The text also covers what the parser must skip: a comment line, an empty line and a comment
    // after the settings.
    const std::wstring config = write_temp_file(session + L".conf",
                                                "# two boards\n"
                                                "board pid=0x0121 j1dir=0x0F\n"
                                                "\n"
                                                "board vid=0x1352 noopen=1   # can't be opened\n");
    const std::wstring record = write_temp_file(session + L".rec", "");
    // Both paths are quoted, as the temp folder may contain spaces. Naming this process as the
    // parent makes the server end with the test program if an assertion leaves the test before
    // "quit".
    HANDLE server = start_simboard(L"serve " + session + L" --config \"" + config +
                                   L"\" --record \"" + record + L"\" --parent " +
                                   std::to_wstring(GetCurrentProcessId()));
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(wait_for_session(session, 10000));

    std::string output;
    EXPECT_EQ(run_ctl(session, L"list", output), 0u);
    // Two lines mean that the comment and the empty line made no board, and that the board with
    // noopen=1 is listed all the same.
    EXPECT_EQ(count_lines(output), 2u) << output;
    EXPECT_NE(output.find("0 \\\\.\\pipe\\kestrum-sim." + sim_narrow(session) + ".0 plugged=1"),
              std::string::npos)
        << output;
    EXPECT_EQ(run_ctl(session, L"state 0", output), 0u);
    EXPECT_NE(output.find("j1dir=0x0F"), std::string::npos) << output;
    // ctl gives 1 both for a command the server refuses and for a session that has no server.
    EXPECT_EQ(run_ctl(session, L"set 0 bogus=1", output), 1u);
    EXPECT_EQ(run_ctl(own_session(L"nobody"), L"list", output), 1u);

    // This test doesn't go through sim_start, so it names the session in the environment itself,
    // before open_board makes its HID calls in this process.
    SetEnvironmentVariableW(L"KESTRUM_SIM", session.c_str());
    Device board;
    ASSERT_TRUE(open_board(sim_pipe_name(session, L"0"), board));
    EXPECT_EQ(open_path(sim_pipe_name(session, L"1")), INVALID_HANDLE_VALUE);
    close_board(board);
    std::string answer;
    // Waits up to 300 * 10 ms, about 3 s, for the server to see the close; read sooner, the record
    // file could lack its second line. A failed call ends the wait too.
    for (int wait = 0; wait < 300 && sim_control_call(session, "handles", answer) == SIM_OK &&
                       answer != "0\n";
         ++wait)
        Sleep(10);
    const std::string lines = read_file(record);
    std::istringstream events(lines);
    long long time_us = 0;
    int index = -1;
    std::string open_kind, close_kind;
    // Reads two lines of time, board and kind. The second line overwrites time and index, so the
    // index checked below is that of the close. With a missing line the kinds stay empty and the
    // checks fail, showing the file's text.
    events >> time_us >> index >> open_kind >> time_us >> index >> close_kind;
    EXPECT_EQ(open_kind, "open") << lines;
    EXPECT_EQ(close_kind, "close") << lines;
    EXPECT_EQ(index, 0);

    EXPECT_EQ(run_ctl(session, L"quit", output), 0u);
    // The process has to be gone before the files are deleted, as a handle it still held could
    // make DeleteFileW fail.
    EXPECT_EQ(WaitForSingleObject(server, 5000), DWORD(WAIT_OBJECT_0));
    CloseHandle(server);
    DeleteFileW(config.c_str());
    DeleteFileW(record.c_str());
}

TEST(SimServer, EndsWithItsParentAndRefusesATakenSession)
{
    const std::wstring parent_session = own_session(L"parent");
    const std::wstring child_session = own_session(L"child");
    // This server gets no --parent, so it runs until "quit", and the test decides when the child
    // loses its parent.
    HANDLE parent = start_simboard(L"serve " + parent_session);
    ASSERT_NE(parent, nullptr);
    ASSERT_TRUE(wait_for_session(parent_session, 10000));
    HANDLE child = start_simboard(L"serve " + child_session + L" --parent " +
                                  std::to_wstring(GetProcessId(parent)));
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(wait_for_session(child_session, 10000));

    // The second server names this process as its parent, which outlives the test. If it ends, it
    // is because the session is taken and not because a parent went away.
    HANDLE second = start_simboard(L"serve " + child_session + L" --parent " +
                                   std::to_wstring(GetCurrentProcessId()));
    ASSERT_NE(second, nullptr);
    // The exit code alone would not do: a server still running reports STILL_ACTIVE (259), which
    // is nonzero as well.
    const bool second_ended = WaitForSingleObject(second, 10000) == WAIT_OBJECT_0;
    EXPECT_TRUE(second_ended) << "a second server of one session must not start";
    DWORD code = 0;
    GetExitCodeProcess(second, &code);
    EXPECT_NE(code, 0u);
    if (!second_ended)
        TerminateProcess(second, 1);
    CloseHandle(second);

    // The child must still be running here. That shows the second server did not bring it down,
    // and that its end further below follows from the parent's.
    EXPECT_EQ(WaitForSingleObject(child, 200), DWORD(WAIT_TIMEOUT));
    std::string output;
    EXPECT_EQ(run_ctl(parent_session, L"quit", output), 0u);
    EXPECT_EQ(WaitForSingleObject(parent, 5000), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(child, 5000), DWORD(WAIT_OBJECT_0));
    CloseHandle(parent);
    CloseHandle(child);
}

TEST(SimServer, LoadsTheSampleConfig)
{
    const std::wstring session = own_session(L"sample");
    HANDLE server = start_simboard(L"serve " + session + L" --config \"" + sim_folder() +
                                   L"\\two-boards.conf\" --parent " +
                                   std::to_wstring(GetCurrentProcessId()));
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(wait_for_session(session, 10000));
    std::string answer;
    ASSERT_EQ(sim_control_call(session, "list", answer), SIM_OK);
    // Two lines for the two boards of the sample file that sits beside simboard.exe.
    EXPECT_EQ(count_lines(answer), 2u) << answer;
    sim_control_call(session, "quit", answer);
    WaitForSingleObject(server, 5000);
    CloseHandle(server);
}
