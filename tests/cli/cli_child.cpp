/*
 * Runs the CLI with its output and error on pipes, drains these on threads while the child works,
 * and returns the text with the exit code. start_cli fills a CliChild, finish_cli waits for the
 * process and joins the readers, and the destructor releases what is left, so a test may return
 * early. The readers write straight into the CliChild's strings, which may be read only after the
 * join. type_ctrl_c belongs between start and finish, while the child still has its console.
 */
#include "cli_child.h"

#include <gtest/gtest.h>

namespace {

std::wstring cli_path()
{
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    // The folder keeps its last backslash: D:\t\a.exe gives D:\t\kestrum-cli.exe.
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + L"kestrum-cli.exe";
}

// Reads a pipe to its end into text.
void read_all(HANDLE pipe, std::string *text)
{
    char chunk[4096];
    DWORD count = 0;
    // ReadFile fails once the last write handle of the pipe is closed, which ends the loop.
    while (ReadFile(pipe, chunk, sizeof chunk, &count, nullptr) && count > 0)
        text->append(chunk, count);
}

BOOL WINAPI ignore_console_event(DWORD)
{
    // TRUE marks the event as handled, so the default handler, which would end the test process,
    // doesn't run.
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

CliChild::~CliChild()
{
    // The process has to end first: that breaks the pipes, so the readers can finish and the joins
    // return. The pipe handles are closed last, as the readers use them. After finish_cli the
    // process handles are zero and this block is skipped.
    if (process.hProcess) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    if (out_reader.joinable())
        out_reader.join();
    if (err_reader.joinable())
        err_reader.join();
    if (out_read)
        CloseHandle(out_read);
    if (err_read)
        CloseHandle(err_read);
}

bool start_cli(CliChild &child, const std::wstring &arguments, CliStart how)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out_write = nullptr, err_write = nullptr;
    if (!CreatePipe(&child.out_read, &out_write, &inherit, 0) ||
        !CreatePipe(&child.err_read, &err_write, &inherit, 0)) {
        ADD_FAILURE() << "can't make the pipes, error " << GetLastError();
        return false;
    }
    // The child must get the write ends only. With a copy of a read end it would keep its own pipe
    // alive after the test closed that end.
    SetHandleInformation(child.out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(child.err_read, HANDLE_FLAG_INHERIT, 0);
    // A child that reads its standard input gets end of file at once.
    HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    DWORD flags = 0;
    if (how.own_console) {
        flags = CREATE_NEW_CONSOLE;
        startup.dwFlags |= STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
    }
    const std::wstring exe = cli_path();
    // The exe's path is quoted because it may hold spaces. CreateProcessW may write to the command
    // line, so it gets a buffer of its own.
    std::wstring command = L"\"" + exe + L"\" " + arguments;
    const BOOL started = CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, TRUE, flags,
                                        nullptr, nullptr, &startup, &child.process);
    // The error is taken before the CloseHandle calls, which could overwrite it.
    const DWORD error = GetLastError();
    // The test's copies of the write ends must go, or the readers would never see the pipes end.
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(nothing);
    if (!started) {
        child.process = {};
        ADD_FAILURE() << "can't start kestrum-cli.exe, error " << error;
        return false;
    }
    if (!how.keep_stdout)
        child.out_reader = std::thread(read_all, child.out_read, &child.out);
    child.err_reader = std::thread(read_all, child.err_read, &child.err);
    return true;
}

CliResult finish_cli(CliChild &child, DWORD timeout_ms)
{
    CliResult result = {-1, "", ""};
    if (!child.process.hProcess)
        return result;
    DWORD code = STILL_ACTIVE;
    // On a timeout code stays STILL_ACTIVE, which becomes -1 below.
    if (WaitForSingleObject(child.process.hProcess, timeout_ms) == WAIT_OBJECT_0)
        GetExitCodeProcess(child.process.hProcess, &code);
    else
        TerminateProcess(child.process.hProcess, 1);
    // TerminateProcess only asks for the end, so the wait is needed after it too.
    WaitForSingleObject(child.process.hProcess, 5000);
    CloseHandle(child.process.hProcess);
    CloseHandle(child.process.hThread);
    child.process = {};
    // The pipes end once the child has gone; the readers have then read everything.
    if (child.out_reader.joinable())
        child.out_reader.join();
    if (child.err_reader.joinable())
        child.err_reader.join();
    result.exit_code = code == STILL_ACTIVE ? -1 : long(code);
    result.out = child.out;
    result.err = child.err;
    return result;
}

CliResult run_cli_exe(const std::wstring &arguments)
{
    CliChild child;
    if (!start_cli(child, arguments))
        return {-1, "", ""};
    return finish_cli(child);
}

bool type_ctrl_c(const CliChild &child)
{
    const HANDLE saved[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                             GetStdHandle(STD_ERROR_HANDLE)};
    SetConsoleCtrlHandler(ignore_console_event, TRUE);
    // A process can be attached to one console at a time, so it leaves its own before it joins the
    // child's.
    FreeConsole();
    bool typed = false;
    if (AttachConsole(child.process.dwProcessId)) {
        HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
        // Character 3 is what Ctrl+C produces. The C key goes down and up while Ctrl is held.
        const INPUT_RECORD keys[] = {ctrl_key(VK_CONTROL, 0, true), ctrl_key('C', 3, true),
                                     ctrl_key('C', 3, false), ctrl_key(VK_CONTROL, 0, false)};
        DWORD written = 0;
        // True means that all four records were queued, not that the child has acted on them.
        typed = input != INVALID_HANDLE_VALUE &&
                WriteConsoleInputW(input, keys, DWORD(std::size(keys)), &written) &&
                written == std::size(keys);
        if (input != INVALID_HANDLE_VALUE)
            CloseHandle(input);
        FreeConsole();
    }
    // Changing consoles can replace the standard handles, so they are put back whether or not the
    // attach worked.
    SetStdHandle(STD_INPUT_HANDLE, saved[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
    SetStdHandle(STD_ERROR_HANDLE, saved[2]);
    return typed;
}
