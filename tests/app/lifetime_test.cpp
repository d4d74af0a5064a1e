// kestrum.exe run as a child process against the simulated board: it ends with exit code 0 on
// every path, and the connection still open when the panel ends is closed at exit.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim_client.h"

namespace {

// Identifiers of the panel's controls, as the user's clicks deliver them.
constexpr int IDC_CONNECT = 131, IDC_SETUP = 132, IDC_TRANSFER = 133;
constexpr int MSGBOX_TEXT_ID = 0xFFFF;
constexpr DWORD WAIT_MS = 15000;
const wchar_t PANEL_CAPTION[] = L"I/Oボードサンプル";

struct Child {
    PROCESS_INFORMATION process;
    bool started;
};

std::wstring own_folder()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

// Starts the kestrum.exe beside the test; it inherits KESTRUM_SIM from sim_start.
Child start_kestrum(const std::wstring &arguments = L"")
{
    Child child = {{}, false};
    const std::wstring exe = own_folder() + L"kestrum.exe";
    std::wstring command = L"\"" + exe + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    child.started = CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                   own_folder().c_str(), &startup, &child.process) != FALSE;
    EXPECT_TRUE(child.started) << "can't start kestrum.exe, error " << GetLastError();
    return child;
}

struct WindowSearch {
    DWORD process_id;
    bool owned;     // a message box (owned) or the panel (no owner)
    HWND found;
};

BOOL CALLBACK match_window(HWND window, LPARAM lparam)
{
    auto *search = reinterpret_cast<WindowSearch *>(lparam);
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    wchar_t class_name[16] = L"";
    GetClassNameW(window, class_name, 16);
    if (process_id != search->process_id || lstrcmpW(class_name, L"#32770") != 0 ||
        !IsWindowVisible(window) || (GetWindow(window, GW_OWNER) != nullptr) != search->owned)
        return TRUE;
    search->found = window;
    return FALSE;
}

// Waits for a visible dialog of the child: the panel, or a message box when owned.
HWND wait_window(const Child &child, bool owned)
{
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < WAIT_MS) {
        WindowSearch search = {child.process.dwProcessId, owned, nullptr};
        EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
        if (search.found)
            return search.found;
        if (WaitForSingleObject(child.process.hProcess, 20) == WAIT_OBJECT_0)
            return nullptr;
    }
    return nullptr;
}

std::wstring text_of(HWND window)
{
    wchar_t text[256] = L"";
    GetWindowTextW(window, text, 256);
    return text;
}

// Reads the message box the child shows and dismisses it with its OK button.
std::wstring answer_box(const Child &child)
{
    HWND box = wait_window(child, true);
    if (!box)
        return L"(no message box)";
    const std::wstring text = text_of(GetDlgItem(box, MSGBOX_TEXT_ID));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return text;
}

// Waits for the child to end; its exit code, or -1 when it did not end.
long wait_exit(Child &child)
{
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(child.process.hProcess, WAIT_MS) == WAIT_OBJECT_0)
        GetExitCodeProcess(child.process.hProcess, &code);
    else
        TerminateProcess(child.process.hProcess, 1);
    CloseHandle(child.process.hProcess);
    CloseHandle(child.process.hThread);
    return code == STILL_ACTIVE ? -1 : static_cast<long>(code);
}

void post_command(HWND panel, int id)
{
    PostMessageW(panel, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

bool wait_until(bool (*condition)(), DWORD timeout_ms = WAIT_MS)
{
    const DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > timeout_ms)
            return false;
        Sleep(10);
    }
    return true;
}

std::vector<SimEvent::Kind> kinds_of(const std::vector<SimEvent> &events)
{
    std::vector<SimEvent::Kind> kinds;
    for (const SimEvent &event : events)
        kinds.push_back(event.kind);
    return kinds;
}

TEST(ProgramLifetime, ConnectionOpenWhilePollingIsClosedAtExit)
{
    ASSERT_TRUE(sim_start("board\n"));
    Child child = start_kestrum();
    ASSERT_TRUE(child.started);
    HWND panel = wait_window(child, false);
    ASSERT_NE(panel, nullptr) << "no panel";
    EXPECT_EQ(text_of(panel), PANEL_CAPTION);
    post_command(panel, IDC_CONNECT);
    ASSERT_TRUE(wait_until([] { return sim_open_handles(0) == 1; }));
    post_command(panel, IDC_TRANSFER);
    ASSERT_TRUE(sim_wait_outputs(4, 0));
    post_command(panel, IDCANCEL);
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_EQ(sim_open_handles(0), 0);
    // Discovery's probe opens and closes first; the connection's close is the last event.
    const std::vector<SimEvent::Kind> kinds = kinds_of(sim_record(0));
    ASSERT_GE(kinds.size(), 5u);
    EXPECT_EQ(std::vector<SimEvent::Kind>(kinds.begin(), kinds.begin() + 3),
              (std::vector<SimEvent::Kind>{SimEvent::Open, SimEvent::Close, SimEvent::Open}));
    EXPECT_EQ(kinds.back(), SimEvent::Close) << "the handle was not closed at exit";
    EXPECT_EQ(std::count(kinds.begin() + 3, kinds.end(), SimEvent::Output), int(kinds.size()) - 4);
}

TEST(ProgramLifetime, CloseBoxWhileConnectedEndsWithZeroAndCloses)
{
    ASSERT_TRUE(sim_start("board\n"));
    Child child = start_kestrum(L"--ignored /x extra");
    ASSERT_TRUE(child.started);
    HWND panel = wait_window(child, false);
    ASSERT_NE(panel, nullptr);
    post_command(panel, IDC_CONNECT);
    ASSERT_TRUE(wait_until([] { return sim_open_handles(0) == 1; }));
    PostMessageW(panel, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(wait_exit(child), 0);
    // Discovery's probe, then the connection: its read of the configuration, its close at exit.
    EXPECT_EQ(kinds_of(sim_record(0)),
              (std::vector<SimEvent::Kind>{SimEvent::Open, SimEvent::Close, SimEvent::Open,
                                           SimEvent::Output, SimEvent::Close}));
}

TEST(ProgramLifetime, NoBoardEndsWithZero)
{
    ASSERT_TRUE(sim_start(""));
    Child child = start_kestrum();
    ASSERT_TRUE(child.started);
    EXPECT_EQ(answer_box(child), L"I/Oボードが接続されていません");
    EXPECT_EQ(wait_exit(child), 0);
}

TEST(ProgramLifetime, FailedConnectEndsWithZero)
{
    ASSERT_TRUE(sim_start("board\n"));
    Child child = start_kestrum();
    ASSERT_TRUE(child.started);
    HWND panel = wait_window(child, false);
    ASSERT_NE(panel, nullptr);
    sim_command("unplug 0");
    post_command(panel, IDC_CONNECT);
    EXPECT_EQ(answer_box(child), L"I/Oボードとの接続ができませんでした。");
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_EQ(sim_open_handles(0), 0);
}

TEST(ProgramLifetime, AfterSetupNothingIsLeftToClose)
{
    ASSERT_TRUE(sim_start("board\n"));
    Child child = start_kestrum();
    ASSERT_TRUE(child.started);
    HWND panel = wait_window(child, false);
    ASSERT_NE(panel, nullptr);
    post_command(panel, IDC_CONNECT);
    ASSERT_TRUE(wait_until([] { return sim_open_handles(0) == 1; }));
    post_command(panel, IDC_SETUP);
    EXPECT_EQ(answer_box(child), L"I/OボードのUSBポートを抜き差ししてください。");
    post_command(panel, IDCANCEL);
    EXPECT_EQ(wait_exit(child), 0);
    // Discovery's probe, then the connection, closed by the write and by nothing after it.
    EXPECT_EQ(kinds_of(sim_record(0)),
              (std::vector<SimEvent::Kind>{SimEvent::Open, SimEvent::Close, SimEvent::Open,
                                           SimEvent::Output, SimEvent::Output, SimEvent::Close}));
}

}  // namespace
