// kestrum-cli.exe run by the test kit's child runner, with what it printed and its exit code.
#pragma once

#include "child_program.h"

#include <string>

struct CliResult {
    long exit_code;    // -1: it did not end in time and was ended by force
    std::string out;   // standard output, as written (CR LF line ends)
    std::string err;   // standard error
};

constexpr ChildStart CLI_OUTPUT = {true, false, false};
constexpr ChildStart CLI_OWN_CONSOLE = {true, false, true};
constexpr ChildStart CLI_KEEP_STDOUT = {true, true, false};

// Starts the kestrum-cli.exe beside the test with the arguments; it inherits KESTRUM_SIM.
inline bool start_cli(ChildProgram &child, const std::wstring &arguments,
                      ChildStart how = CLI_OUTPUT)
{
    return start_program(child, L"kestrum-cli.exe", arguments, how);
}

// Waits up to timeout_ms for it to end (ends it by force after that).
inline CliResult finish_cli(ChildProgram &child, int timeout_ms = 20000)
{
    const long code = finish_program(child, timeout_ms);
    return {code, child.out, child.err};
}

// Starts and finishes.
inline CliResult run_cli_exe(const std::wstring &arguments)
{
    ChildProgram child;
    if (!start_cli(child, arguments))
        return {-1, "", ""};
    return finish_cli(child);
}
