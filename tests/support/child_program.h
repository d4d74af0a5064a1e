// kestrum.exe (or another program of the build) run as a child process of a test or benchmark,
// against the same simulated board, and driven and read from outside through its windows.
#pragma once

#include <windows.h>

#include <string>
#include <thread>

#include "panel_controls.h"

// How a program is started. By default it has no console and no standard handles of its own.
struct ChildStart {
    bool capture_output = false;   // standard output and error read as it writes them
    bool keep_stdout = false;      // with capture_output: the test reads (and closes) out_read
    bool own_console = false;      // a hidden console of its own, to type Ctrl+C into
    HANDLE stdout_to = nullptr;    // with capture_output: standard output goes to (a copy of)
                                   // this handle, a file or a pipe of the test's, not to a pipe
                                   // read here
};

// A started program. If it still runs when this ends, it is ended by force, so that no panel
// outlives its test.
struct ChildProgram {
    PROCESS_INFORMATION process = {};
    HWND panel = nullptr;          // its visible unowned dialog, once wait_for_panel found it
    HANDLE out_read = nullptr;     // captured output: the read ends of its two pipes
    HANDLE err_read = nullptr;
    std::thread out_reader, err_reader;
    std::string out, err;          // what it wrote, complete once finish_program returned

    ChildProgram() = default;
    ChildProgram(const ChildProgram &) = delete;
    ChildProgram &operator=(const ChildProgram &) = delete;
    ~ChildProgram();
};

// A file in this exe's folder (sim/).
std::wstring beside_this_exe(const wchar_t *name);
// Starts the program name from this exe's folder, in that folder. It inherits this process's
// environment, and with it the simulated board that sim_start set. False (and a failure of
// the test) when it can't be started.
bool start_program(ChildProgram &program, const wchar_t *name = L"kestrum.exe",
                   const std::wstring &arguments = L"", ChildStart how = ChildStart());
// Waits up to timeout_ms for the program to end, ends it by force after that, and takes the
// rest of its captured output: its exit code, or -1 when it had to be ended.
long finish_program(ChildProgram &program, int timeout_ms);
// Types Ctrl+C into the console of a program started with own_console, as a user at its
// keyboard does; Wine's console host turns the key into CTRL_C_EVENT for each process on the
// console. This process, attached for the moment, ignores the event.
bool type_ctrl_c(const ChildProgram &program);
// Waits for the program's visible unowned dialog (the panel), looking every millisecond, and
// keeps it in program.panel. Null when the program ended first or timeout_ms passed.
HWND wait_for_panel(ChildProgram &program, int timeout_ms);
// For the message of a test whose wait_for_panel came back empty: the program ended (with its
// exit code), or it shows a message box instead (its text), or it shows neither.
std::string why_no_panel(const ChildProgram &program);
// Waits for a message box of the program that shows with its text, reads it and presses OK.
// When none comes within timeout_ms, the test fails and the answer is empty.
MessageBoxSeen answer_message_box(const ChildProgram &program, int timeout_ms);
// Waits for the program to end: its exit code, or -1 when it still runs after timeout_ms.
long wait_for_exit(const ChildProgram &program, int timeout_ms);
// Ends the program through its panel's close box and waits for it: its exit code, or -1.
long close_program(const ChildProgram &program, int timeout_ms = 10000);

// The command a click on control id gives, posted to the panel; returns at once.
void post_command(HWND panel, int id);
// The same command sent: returns once the panel handled it, false when it did not within
// timeout_ms.
bool send_command(HWND panel, int id, int timeout_ms = 5000);
// True when the panel answers a message within timeout_ms.
bool responds(HWND panel, int timeout_ms = 2000);
