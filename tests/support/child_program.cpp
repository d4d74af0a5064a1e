#include "child_program.h"

#include <gtest/gtest.h>

#include "sim_client.h"
#include "sim_control.h"

namespace {

struct WindowSearch {
    DWORD pid;
    bool owned;     // a message box (owned) or the panel (no owner)
    HWND found;
};

// A visible dialog of the process; a box shows only once it has made its text and buttons.
BOOL CALLBACK match_window(HWND window, LPARAM lparam)
{
    auto *search = reinterpret_cast<WindowSearch *>(lparam);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != search->pid || !is_dialog(window) || !IsWindowVisible(window) ||
        (GetWindow(window, GW_OWNER) != nullptr) != search->owned)
        return TRUE;
    search->found = window;
    return FALSE;
}

HWND find_dialog(const ChildProgram &program, bool owned)
{
    WindowSearch search = {program.process.dwProcessId, owned, nullptr};
    EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Waits up to wait_ms for the program to end; true once it has.
bool has_ended(const ChildProgram &program, DWORD wait_ms)
{
    return WaitForSingleObject(program.process.hProcess, wait_ms) == WAIT_OBJECT_0;
}

}  // namespace

ChildProgram::~ChildProgram()
{
    if (!process.hProcess)
        return;
    if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0)
        TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

std::wstring beside_this_exe(const wchar_t *name)
{
    return sim_folder() + L"\\" + name;
}

bool start_program(ChildProgram &program, const wchar_t *name, const std::wstring &arguments)
{
    const std::wstring exe = beside_this_exe(name);
    std::wstring command = L"\"" + exe + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                       sim_folder().c_str(), &startup, &program.process))
        return true;
    ADD_FAILURE() << "can't start " << sim_narrow(exe) << ", error " << GetLastError();
    return false;
}

HWND wait_for_panel(ChildProgram &program, int timeout_ms)
{
    const DWORD started = GetTickCount();
    for (;;) {
        program.panel = find_dialog(program, false);
        if (program.panel || has_ended(program, 1) || GetTickCount() - started > DWORD(timeout_ms))
            return program.panel;
    }
}

MessageBoxSeen answer_message_box(const ChildProgram &program, int timeout_ms)
{
    const DWORD started = GetTickCount();
    for (;;) {
        // Found as soon as it shows; its text comes once its dialog is set up.
        HWND box = find_dialog(program, true);
        if (box && !control_text(box, MESSAGE_BOX_TEXT_ID).empty()) {
            const MessageBoxSeen seen = read_message_box(box);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return seen;
        }
        if (has_ended(program, 1) || GetTickCount() - started > DWORD(timeout_ms))
            break;
    }
    ADD_FAILURE() << "the program showed no message box within " << timeout_ms << " ms";
    return {};
}

long wait_for_exit(const ChildProgram &program, int timeout_ms)
{
    if (!has_ended(program, DWORD(timeout_ms)))
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(program.process.hProcess, &code);
    return long(code);
}

long close_program(const ChildProgram &program, int timeout_ms)
{
    PostMessageW(program.panel, WM_CLOSE, 0, 0);
    return wait_for_exit(program, timeout_ms);
}

void post_command(HWND panel, int id)
{
    PostMessageW(panel, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(panel, id)));
}

bool send_command(HWND panel, int id, int timeout_ms)
{
    DWORD_PTR answer = 0;
    return SendMessageTimeoutW(panel, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                               reinterpret_cast<LPARAM>(GetDlgItem(panel, id)), SMTO_NORMAL,
                               UINT(timeout_ms), &answer) != 0;
}

bool responds(HWND panel, int timeout_ms)
{
    DWORD_PTR answer = 0;
    return SendMessageTimeoutW(panel, WM_NULL, 0, 0, SMTO_NORMAL, UINT(timeout_ms), &answer) != 0;
}
