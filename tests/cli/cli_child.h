// Runs kestrum-cli.exe from a test as a child process and collects what it prints and its exit
// code. Small and local to the CLI tests.
#pragma once

#include <windows.h>

#include <string>
#include <thread>

struct CliResult {
    long exit_code;    // -1: it did not end in time and was ended by force
    std::string out;   // standard output, as written (CR LF line ends)
    std::string err;   // standard error
};

// A running kestrum-cli.exe. Its standard output and error are read as it writes them.
struct CliChild {
    PROCESS_INFORMATION process = {};
    HANDLE out_read = nullptr;   // kept by the test instead of read, with keep_stdout
    HANDLE err_read = nullptr;
    std::thread out_reader, err_reader;
    std::string out, err;        // complete once finish_cli has joined the readers

    CliChild() = default;
    CliChild(const CliChild &) = delete;
    CliChild &operator=(const CliChild &) = delete;
    ~CliChild();
};

struct CliStart {
    bool own_console = false;   // a console of its own, hidden, to type Ctrl+C into
    bool keep_stdout = false;   // the test reads (and closes) child.out_read itself
};

// Starts the kestrum-cli.exe beside the test with the arguments; it inherits KESTRUM_SIM.
bool start_cli(CliChild &child, const std::wstring &arguments, CliStart how = CliStart());
// Waits up to timeout_ms for the child to end (ends it by force after that).
CliResult finish_cli(CliChild &child, DWORD timeout_ms = 20000);
// Starts and finishes.
CliResult run_cli_exe(const std::wstring &arguments);

// Types Ctrl+C into the console of a child started with own_console, as a user at its
// keyboard does; Wine's console host turns the key into CTRL_C_EVENT for each process on the
// console. The test process, attached for the moment, ignores the event.
bool type_ctrl_c(const CliChild &child);

// Milliseconds on a steady clock (wrapping, so take differences), for measuring how long the child took.
inline DWORD now_ms()
{
    return GetTickCount();
}
