// kestrum-cli.exe with a standard output that can't be written: a full device, and a pipe whose
// reader has gone before the first record.
#include "cli_board.h"
#include "cli_run.h"

#include <gtest/gtest.h>

namespace {

// Wine's drive Z: is the Unix root; every write to /dev/full fails with ERROR_DISK_FULL.
HANDLE open_full_device()
{
    return CreateFileW(L"Z:\\dev\\full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

// The write end of a pipe whose read end is already closed.
HANDLE pipe_without_reader()
{
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0))
        return INVALID_HANDLE_VALUE;
    CloseHandle(read);
    return write;
}

// Runs kestrum-cli.exe with its standard output on out (standard error still captured).
CliResult run_cli_into(const std::wstring &arguments, HANDLE out)
{
    ChildStart how = CLI_OUTPUT;
    how.stdout_to = out;
    ChildProgram child;
    if (!start_cli(child, arguments, how))
        return {-1, "", ""};
    return finish_cli(child);
}

struct OutputCase {
    const wchar_t *arguments;
    const char *boards;
    long exit_code;
};

TEST(OutputThatCantBeWritten, EachCommandWithSomethingToPrintEndsWithFourAndTheCause)
{
    constexpr char FULL[] = "kestrum-cli: standard output could not be written: error 112\r\n";
    const OutputCase cases[] = {
        {L"--help", "", 4},
        {L"--version", "", 4},
        {L"list", "board", 4},
        {L"list", "", 0},   // nothing to print
        {L"config", "board", 4},
        {L"configure --pullup off", "board", 4},
        {L"io", "board", 4},
        {L"watch --count 3", "board", 4},
        {L"watch --csv", "board", 4},
    };
    for (const OutputCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.arguments).c_str() << " on '"
                                        << c.boards << "'");
        ASSERT_TRUE(sim_start(c.boards));
        const HANDLE full = open_full_device();
        ASSERT_NE(full, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        const CliResult result = run_cli_into(c.arguments, full);
        CloseHandle(full);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.err, c.exit_code ? FULL : "");
        EXPECT_EQ(sim_wait_open_handles(0), 0) << "a handle was left open";
        // What was asked of the board is done, though its result could not be printed.
        if (std::wstring(c.arguments).rfind(L"configure", 0) == 0) {
            EXPECT_EQ(sim_state(0).pending_pullup, 1);
        }
    }
}

// kestrum-cli ... | head with head already gone: nothing is told, and only watch, whose end a
// reader may choose, counts it as done.
TEST(ReaderThatHasGone, OneShotCommandsEndWithFourAndWatchWithZeroAllQuietly)
{
    const OutputCase cases[] = {
        {L"--help", "", 4},
        {L"--version", "", 4},
        {L"list", "board", 4},
        {L"config", "board", 4},
        {L"configure --j1-dir 0x0F", "board", 4},
        {L"io", "board", 4},
        {L"watch", "board", 0},
        {L"watch --csv --interval 3600000", "board", 0},
    };
    for (const OutputCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.arguments).c_str());
        ASSERT_TRUE(sim_start(c.boards));
        const HANDLE pipe = pipe_without_reader();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        const CliResult result = run_cli_into(c.arguments, pipe);
        CloseHandle(pipe);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(sim_wait_open_handles(0), 0) << "a handle was left open";
    }
}

}  // namespace
