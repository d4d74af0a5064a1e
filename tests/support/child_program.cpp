/*
 * Starts a program as a child process, reads its output through pipes, finds its dialogs and sends
 * them input from outside. start_program fills a ChildProgram and starts a reader thread for a
 * captured pipe; the waits for dialogs poll with find_dialog and has_ended. finish_program or the
 * destructor ends the process first and joins the readers after, because a reader returns when its
 * pipe ends. A zeroed process member is the shared sign that nothing is left to end or close.
 * wait_for_panel must come before close_program, which uses the panel it stored.
 */
#include "child_program.h"

#include <gtest/gtest.h>

#include <iterator>

#include "sim_client.h"
#include "sim_control.h"

namespace {

// Handed to match_window through EnumWindows' one parameter: pid and owned are what to look for,
// found stays null when no window fits.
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

// Reads a pipe to its end into text.
void read_all(HANDLE pipe, std::string *text)
{
    char chunk[4096];
    DWORD count = 0;
    // Blocks between writes. When the last write end is closed, ReadFile fails and the loop ends,
    // so this process must not keep one open.
    while (ReadFile(pipe, chunk, sizeof chunk, &count, nullptr) && count > 0)
        text->append(chunk, count);
}

// The pipes and the readers of a program's standard output and error; the ends it writes to
// are inherited and go into startup.
bool make_output_pipes(ChildProgram &program, STARTUPINFOW &startup, HANDLE stdout_to)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const bool out_made =
        stdout_to ? DuplicateHandle(GetCurrentProcess(), stdout_to, GetCurrentProcess(),
                                    &startup.hStdOutput, 0, TRUE, DUPLICATE_SAME_ACCESS)
                  : CreatePipe(&program.out_read, &startup.hStdOutput, &inherit, 0);
    if (!out_made || !CreatePipe(&program.err_read, &startup.hStdError, &inherit, 0))
        return false;
    // Both ends were made inheritable; the child should get just the write ends. out_read is null
    // when stdout_to takes the output.
    if (program.out_read)
        SetHandleInformation(program.out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(program.err_read, HANDLE_FLAG_INHERIT, 0);
    startup.hStdInput = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr);
    startup.dwFlags |= STARTF_USESTDHANDLES;
    return true;
}

void close_if_set(HANDLE &handle)
{
    if (handle && handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    handle = nullptr;
}

// Joins the output readers: the pipes end once the program and everything that inherited
// them are gone, and the readers have then read everything.
void join_readers(ChildProgram &program)
{
    // A reader that was never started or is already joined isn't joinable, so finish_program and
    // the destructor can both come here.
    if (program.out_reader.joinable())
        program.out_reader.join();
    if (program.err_reader.joinable())
        program.err_reader.join();
}

BOOL WINAPI ignore_console_event(DWORD)
{
    // TRUE marks the event as handled, which keeps the default handler from ending this process.
    return TRUE;
}

// A key record of the console's input, with the left Ctrl key held.
INPUT_RECORD ctrl_key(WORD key, wchar_t character, bool down)
{
    INPUT_RECORD record = {};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = key;
    record.Event.KeyEvent.wVirtualScanCode = WORD(MapVirtualKeyW(key, 0));
    record.Event.KeyEvent.uChar.UnicodeChar = character;
    record.Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
    return record;
}

}  // namespace

ChildProgram::~ChildProgram()
{
    if (process.hProcess) {
        // Ended before the join: the readers of a program still running would wait on its open
        // pipes.
        if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, 5000);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    join_readers(*this);
    close_if_set(out_read);
    close_if_set(err_read);
}

std::wstring beside_this_exe(const wchar_t *name)
{
    return sim_folder() + L"\\" + name;
}

bool start_program(ChildProgram &program, const wchar_t *name, const std::wstring &arguments,
                   ChildStart how)
{
    const std::wstring exe = beside_this_exe(name);
    std::wstring command = L"\"" + exe + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (how.capture_output && !make_output_pipes(program, startup, how.stdout_to)) {
        ADD_FAILURE() << "can't make the output pipes, error " << GetLastError();
        return false;
    }
    DWORD flags = 0;
    if (how.own_console) {
        flags = CREATE_NEW_CONSOLE;
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
    }
    // Under a heavily loaded machine Wine now and then fails to bring a new process up and
    // says ERROR_INTERNAL_ERROR: the child never started, so another try is safe.
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // CreateProcessW may write into the command line, hence &command[0]. Handles are inherited
        // only when output is captured.
        started = CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, how.capture_output,
                                 flags, nullptr, sim_folder().c_str(), &startup,
                                 &program.process);
        error = GetLastError();
        if (started || error != ERROR_INTERNAL_ERROR)
            break;
        Sleep(200);
    }
    // The child has its own copies by now. An open write end here would keep read_all from ever
    // seeing the end of its pipe.
    close_if_set(startup.hStdInput);
    close_if_set(startup.hStdOutput);
    close_if_set(startup.hStdError);
    if (!started) {
        // A zeroed process tells finish_program and the destructor that there is nothing to end.
        program.process = {};
        ADD_FAILURE() << "can't start " << sim_narrow(exe) << ", error " << error;
        return false;
    }
    if (how.capture_output) {
        // Read from the start, since a full pipe would stop the program in its write. No reader
        // takes out_read when keep_stdout leaves it to the test.
        if (program.out_read && !how.keep_stdout)
            program.out_reader = std::thread(read_all, program.out_read, &program.out);
        program.err_reader = std::thread(read_all, program.err_read, &program.err);
    }
    return true;
}

long finish_program(ChildProgram &program, int timeout_ms)
{
    if (!program.process.hProcess)
        return -1;
    long code = wait_for_exit(program, timeout_ms);
    if (code == -1) {
        TerminateProcess(program.process.hProcess, 99);
        WaitForSingleObject(program.process.hProcess, 5000);
    }
    CloseHandle(program.process.hProcess);
    CloseHandle(program.process.hThread);
    // Cleared so that the destructor doesn't close the handles again. Once the readers are joined,
    // out and err are complete.
    program.process = {};
    join_readers(program);
    return code;
}

bool type_ctrl_c(const ChildProgram &program)
{
    // Changing consoles can replace the standard handles, so they are kept and put back below.
    const HANDLE saved[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                             GetStdHandle(STD_ERROR_HANDLE)};
    // Before attaching, so that the typed key can't end this process too.
    SetConsoleCtrlHandler(ignore_console_event, TRUE);
    // A process has one console at most, so its own must go before AttachConsole can succeed.
    FreeConsole();
    bool typed = false;
    if (AttachConsole(program.process.dwProcessId)) {
        HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
        // Ctrl down, C down, C up, Ctrl up; 3 is the character that Ctrl+C gives.
        const INPUT_RECORD keys[] = {ctrl_key(VK_CONTROL, 0, true), ctrl_key('C', 3, true),
                                     ctrl_key('C', 3, false), ctrl_key(VK_CONTROL, 0, false)};
        DWORD written = 0;
        typed = input != INVALID_HANDLE_VALUE &&
                WriteConsoleInputW(input, keys, DWORD(std::size(keys)), &written) &&
                written == std::size(keys);
        if (input != INVALID_HANDLE_VALUE)
            CloseHandle(input);
        FreeConsole();
    }
    SetStdHandle(STD_INPUT_HANDLE, saved[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
    SetStdHandle(STD_ERROR_HANDLE, saved[2]);
    return typed;
}

HWND wait_for_panel(ChildProgram &program, int timeout_ms)
{
    const DWORD started = GetTickCount();
    for (;;) {
        program.panel = find_dialog(program, false);
        // has_ended's 1 ms is also the loop's pause. The unsigned difference holds when the tick
        // count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
        if (program.panel || has_ended(program, 1) || GetTickCount() - started > DWORD(timeout_ms))
            return program.panel;
    }
}

std::string why_no_panel(const ChildProgram &program)
{
    if (has_ended(program, 0)) {
        DWORD code = 0;
        GetExitCodeProcess(program.process.hProcess, &code);
        return "the program ended with exit code " + std::to_string(code);
    }
    if (HWND box = find_dialog(program, true))
        return "the program shows a message box: " +
               sim_narrow(control_text(box, MESSAGE_BOX_TEXT_ID));
    return "the program runs and shows no dialog";
}

MessageBoxSeen answer_message_box(const ChildProgram &program, int timeout_ms)
{
    const DWORD started = GetTickCount();
    for (;;) {
        // Found as soon as it shows; its text comes once its dialog is set up.
        HWND box = find_dialog(program, true);
        if (box && !control_text(box, MESSAGE_BOX_TEXT_ID).empty()) {
            // Read before OK is posted, as the box and its text go away with the answer.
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
    // A crash code turns negative in the 32-bit long: 0xC0000005 comes back as -1073741819.
    return long(code);
}

long close_program(const ChildProgram &program, int timeout_ms)
{
    // Needs the panel from wait_for_panel: a null window would send the message to this thread's
    // own queue, and the wait would run out.
    PostMessageW(program.panel, WM_CLOSE, 0, 0);
    return wait_for_exit(program, timeout_ms);
}

void post_command(HWND panel, int id)
{
    // Built as a button's own notice is: the id in the low word, BN_CLICKED in the high word, the
    // control's handle as lParam.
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
    // WM_NULL asks for nothing, so a return shows just that the panel's thread is handling
    // messages.
    return SendMessageTimeoutW(panel, WM_NULL, 0, 0, SMTO_NORMAL, UINT(timeout_ms), &answer) != 0;
}
