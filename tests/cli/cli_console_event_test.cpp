// The console event handler of watch and pulse, called as the system calls it: on a thread of
// its own while the polling or the pulse runs on the main one. Wine 8 does not deliver Ctrl+Break or a closed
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

// Each event while pulse holds its line on, once the board has it on: pulse turns it off at
// once and ends with exit code 0, and the handler returns TRUE once the connection is closed.
TEST(PulseConsoleEvent, EachEventTurnsTheLineOffAtOnceWithTheConnectionClosed)
{
    const std::vector<uint8_t> on = command_report({0x20, 0x01, 0xFF, 0x02, 0x0F});
    const std::vector<uint8_t> off = command_report({0x20, 0x01, 0xFF, 0x02, 0x07});
    for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
        SCOPED_TRACE(testing::Message() << "event " << event);
        ASSERT_TRUE(sim_start("board j2dir=0x00"));
        BOOL handled = FALSE;
        std::vector<std::vector<uint8_t>> before_event;
        std::thread system_thread([&] {
            if (sim_wait_outputs(2, 0)) {
                before_event = reports_sent(0);
                handled = watch_console_event(event);
            }
        });
        wchar_t pulse[] = L"pulse", line[] = L"--line", bit[] = L"j2.3", ms_option[] = L"--ms",
                ms[] = L"3600000";
        wchar_t *arguments[] = {pulse, line, bit, ms_option, ms};
        EXPECT_EQ(run_cli(5, arguments), EXIT_DONE);
        system_thread.join();
        EXPECT_TRUE(handled);
        ASSERT_EQ(before_event.size(), 2u);
        EXPECT_EQ(before_event.back(), on);
        EXPECT_EQ(reports_sent(0), (std::vector<std::vector<uint8_t>>{
                                       command_report({0xF8}), on, off}));
        EXPECT_EQ(sim_wait_open_handles(0), 0) << "the connection is still open";
    }
}

}  // namespace
