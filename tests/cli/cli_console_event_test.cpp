// The console event handler of watch, called as the system calls it: on a thread of its own
// while the polling runs on the main one. Wine 8 does not deliver Ctrl+Break or a closed
// console to a process (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT) fails with error 6, and its
// console host raises only Ctrl+C from the keyboard), so these events are tested here.
#include "cli_board.h"
#include "cli_commands.h"
#include "cli_console_event.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Runs watch in this process and sends event once it polls: watch ends with exit code 0, and
// the handler returns TRUE (so the system does not end the process) once the connection is
// closed, while the process still runs.
void expect_event_ends_watch(DWORD event)
{
    ASSERT_TRUE(sim_start("board"));
    BOOL handled = FALSE;
    std::thread system_thread([&] {
        if (sim_wait_outputs(3, 0))
            handled = watch_console_event(event);
    });
    wchar_t watch[] = L"watch", interval[] = L"--interval", ms[] = L"20";
    wchar_t *arguments[] = {watch, interval, ms};
    EXPECT_EQ(run_cli(3, arguments), EXIT_DONE);
    system_thread.join();
    EXPECT_TRUE(handled);
    EXPECT_EQ(sim_wait_open_handles(0), 0) << "the connection is still open";
    EXPECT_GE(sim_outputs(0).size(), 3u);
}

TEST(WatchConsoleEvent, CtrlBreakEndsWatchWithTheConnectionClosed)
{
    expect_event_ends_watch(CTRL_BREAK_EVENT);
}

TEST(WatchConsoleEvent, ClosedConsoleEndsWatchWithTheConnectionClosed)
{
    expect_event_ends_watch(CTRL_CLOSE_EVENT);
}

TEST(WatchConsoleEvent, CtrlCEndsWatchWithTheConnectionClosed)
{
    expect_event_ends_watch(CTRL_C_EVENT);
}

}  // namespace
