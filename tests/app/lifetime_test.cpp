// kestrum.exe run as a child process against the simulated board: it ends with exit code 0 on
// every path, and the connection still open when the panel ends is closed at exit.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_program.h"
#include "panel_ids.h"
#include "sim_client.h"

namespace {

constexpr DWORD WAIT_MS = 15000;
const wchar_t PANEL_CAPTION[] = L"I/Oボードサンプル";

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
    ChildProgram child;
    ASSERT_TRUE(start_program(child));
    HWND panel = wait_for_panel(child, WAIT_MS);
    ASSERT_NE(panel, nullptr) << why_no_panel(child);
    EXPECT_EQ(window_text(panel), PANEL_CAPTION);
    post_command(panel, IDC_CONNECT);
    ASSERT_EQ(sim_wait_open_handles(1, 0, WAIT_MS), 1);
    post_command(panel, IDC_TRANSFER);
    ASSERT_TRUE(sim_wait_outputs(4, 0));
    post_command(panel, IDCANCEL);
    EXPECT_EQ(wait_for_exit(child, WAIT_MS), 0);
    // The server hears of a close made at exit on its own thread, a moment after the exit.
    EXPECT_EQ(sim_wait_open_handles(0, 0, WAIT_MS), 0);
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
    ChildProgram child;
    ASSERT_TRUE(start_program(child, L"kestrum.exe", L"--ignored /x extra"));
    HWND panel = wait_for_panel(child, WAIT_MS);
    ASSERT_NE(panel, nullptr) << why_no_panel(child);
    post_command(panel, IDC_CONNECT);
    ASSERT_EQ(sim_wait_open_handles(1, 0, WAIT_MS), 1);
    PostMessageW(panel, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(wait_for_exit(child, WAIT_MS), 0);
    // Discovery's probe, then the connection: its read of the configuration, its close at exit.
    EXPECT_EQ(kinds_of(sim_record(0)),
              (std::vector<SimEvent::Kind>{SimEvent::Open, SimEvent::Close, SimEvent::Open,
                                           SimEvent::Output, SimEvent::Close}));
}

TEST(ProgramLifetime, NoBoardEndsWithZero)
{
    ASSERT_TRUE(sim_start(""));
    ChildProgram child;
    ASSERT_TRUE(start_program(child));
    EXPECT_EQ(answer_message_box(child, WAIT_MS).text, L"I/Oボードが接続されていません");
    EXPECT_EQ(wait_for_exit(child, WAIT_MS), 0);
}

TEST(ProgramLifetime, FailedConnectEndsWithZero)
{
    ASSERT_TRUE(sim_start("board\n"));
    ChildProgram child;
    ASSERT_TRUE(start_program(child));
    HWND panel = wait_for_panel(child, WAIT_MS);
    ASSERT_NE(panel, nullptr) << why_no_panel(child);
    sim_command("unplug 0");
    post_command(panel, IDC_CONNECT);
    EXPECT_EQ(answer_message_box(child, WAIT_MS).text, L"I/Oボードとの接続ができませんでした。");
    EXPECT_EQ(wait_for_exit(child, WAIT_MS), 0);
    EXPECT_EQ(sim_open_handles(0), 0);
}

TEST(ProgramLifetime, AfterSetupNothingIsLeftToClose)
{
    ASSERT_TRUE(sim_start("board\n"));
    ChildProgram child;
    ASSERT_TRUE(start_program(child));
    HWND panel = wait_for_panel(child, WAIT_MS);
    ASSERT_NE(panel, nullptr) << why_no_panel(child);
    post_command(panel, IDC_CONNECT);
    ASSERT_EQ(sim_wait_open_handles(1, 0, WAIT_MS), 1);
    post_command(panel, IDC_SETUP);
    EXPECT_EQ(answer_message_box(child, WAIT_MS).text, L"I/OボードのUSBポートを抜き差ししてください。");
    post_command(panel, IDCANCEL);
    EXPECT_EQ(wait_for_exit(child, WAIT_MS), 0);
    // Discovery's probe, then the connection, closed by the write and by nothing after it.
    EXPECT_EQ(kinds_of(sim_record(0)),
              (std::vector<SimEvent::Kind>{SimEvent::Open, SimEvent::Close, SimEvent::Open,
                                           SimEvent::Output, SimEvent::Output, SimEvent::Close}));
}

}  // namespace
