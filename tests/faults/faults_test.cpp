// The panel under board faults and long runs: the real panel (PIC_DLG with panel_proc) in this
// process, and kestrum.exe as a process of its own, against the simulated board. Each case
// ends with the panel still answering, and with handles and memory back where they started.
#include "child_program.h"
#include "hid_headers.h"
#include "panel_driver.h"
#include "process_figures.h"
#include "sim_client.h"
#include "sim_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const wchar_t CONNECT_FAILED_TEXT[] = L"I/Oボードとの接続ができませんでした。";
const wchar_t ERROR_CAPTION[] = L"エラー";
// Levels the board drives on its input lines, so that a tick's reply shows in the value lines.
const char DRIVEN_BOARD[] = "j1dir=0x0F j2dir=0x03 j1_drive=0x0F j1_level=0x05 j2_drive=0x03 j2_level=0x01";
// Wine may fire a timer a little early: a restarted 100 ms timer must not come before this.
constexpr int64_t MIN_TICK_GAP_US = 90000;
// After a warm-up the heap bytes our code holds come back to the byte, so a single run allows
// no growth at all (one leaked 65-byte report buffer fails). Private bytes are pages (under
// Wine the resident anonymous memory): a single run has moved them by up to 16 KiB.
constexpr SIZE_T SINGLE_RUN_PRIVATE_SLACK = 64 * 1024;
// Over 1,000 cycles a leak of even one byte per cycle exceeds the heap slack, and a leak of the
// two report buffers per cycle (over 160 KiB) the private one; 1,000 cycles have moved private
// bytes by up to 24 KiB (32 KiB on Wine 10's 32-bit layer).
constexpr long long CYCLES_HEAP_SLACK = 512;
constexpr SIZE_T CYCLES_PRIVATE_SLACK = 96 * 1024;

struct Usage {
    long handles;       // system handle table entries of this process
    long long heap;     // heap bytes held by our code: this exe and the stand-ins
    SIZE_T private_bytes;
};

// The heap's own count of busy bytes is the platform's, not ours: Wine 10's heap turns on its
// low-fragmentation front end for a block size once enough blocks of it were made, and then
// keeps a whole group of such blocks busy, every block in it freed; in the 32-bit build that
// came within the 1,000 connect cycles and grew it by about 20 KB, once. It also hides a
// leaked block in a group already made. So the test counts what our code allocates and
// frees, from the start.
const bool HEAP_COUNTED = count_owned_heap();

// This process's handles and memory, after letting pending messages settle.
Usage usage_now()
{
    pump_for(50);
    const ProcessFigures figures = process_figures(GetCurrentProcess());
    return {handle_count(GetCurrentProcess()), owned_heap_bytes(), private_bytes(figures)};
}

// Every message box text of a run, for a failure message.
std::string texts_of(const PanelRun &run)
{
    std::string all;
    for (const MessageBoxSeen &box : run.boxes)
        all += sim_narrow(box.caption) + ": " + sim_narrow(box.text) + "; ";
    return all;
}

// No handle more than before, and memory within the given slack.
void expect_no_growth(const Usage &before, const Usage &after, long long heap_slack,
                      SIZE_T private_slack)
{
    ASSERT_GE(before.handles, 0) << "the system handle table can't be read";
    ASSERT_TRUE(HEAP_COUNTED) << "the C runtime's allocators could not be counted";
    printf("handles %ld -> %ld, heap held %lld -> %lld, private bytes %lu -> %lu\n",
           before.handles, after.handles, before.heap, after.heap,
           static_cast<unsigned long>(before.private_bytes),
           static_cast<unsigned long>(after.private_bytes));
    EXPECT_LE(after.handles, before.handles);
    EXPECT_LE(after.heap, before.heap + heap_slack)
        << "heap held grew from " << before.heap << " to " << after.heap;
    EXPECT_LE(after.private_bytes, before.private_bytes + private_slack)
        << "private bytes grew from " << before.private_bytes << " to " << after.private_bytes;
}

size_t ticks_done()
{
    return tick_times().end_us.size();
}

bool wait_ticks(size_t count, int timeout_ms)
{
    return pump_until([&] { return ticks_done() >= count; }, timeout_ms);
}

// Every tick from first on began at least a restarted interval after the one before ended.
void expect_ticks_spaced(size_t first)
{
    const TickTimes &t = tick_times();
    for (size_t i = first + 1; i < t.end_us.size(); ++i)
        EXPECT_GE(t.start_us[i] - t.end_us[i - 1], MIN_TICK_GAP_US) << "tick " << i;
}

// After Stop or Disconnect no tick comes any more.
void expect_no_more_ticks()
{
    const size_t before = ticks_done();
    pump_for(400);
    EXPECT_EQ(ticks_done(), before);
}

// Connect, poll a few ticks, Stop, Disconnect: what the panel has made once stays made.
void warm_up(HWND panel)
{
    ASSERT_TRUE(click(panel, IDC_CONNECT));
    ASSERT_TRUE(click(panel, IDC_TRANSFER));
    ASSERT_TRUE(wait_ticks(ticks_done() + 2, 3000));
    ASSERT_TRUE(click(panel, IDC_TRANSFER_STOP));
    ASSERT_TRUE(click(panel, IDC_DISCONNECT));
}

size_t outputs_after(const std::vector<SimEvent> &events, int64_t from_us)
{
    size_t count = 0;
    for (const SimEvent &event : events)
        count += event.kind == SimEvent::Output && event.time_us > from_us;
    return count;
}

int64_t unplug_time(const std::vector<SimEvent> &events)
{
    for (const SimEvent &event : events)
        if (event.kind == SimEvent::Unplug)
            return event.time_us;
    return -1;
}

// The heap count sees what the code in this exe keeps, and what a stand-in keeps for it.
TEST(Faults, HeapCountSeesBlocksOfThisExeAndOfTheStandIns)
{
    ASSERT_TRUE(HEAP_COUNTED) << "the C runtime's allocators could not be counted";
    const long long start = owned_heap_bytes();
    void *volatile block = malloc(100);
    EXPECT_EQ(owned_heap_bytes(), start + 100);
    free(block);
    EXPECT_EQ(owned_heap_bytes(), start);

    ASSERT_TRUE(sim_start(""));
    const int board = sim_add_board(DRIVEN_BOARD);
    HANDLE device = CreateFileW(sim_device_path(board).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Once before counting: the stand-in's list of blocks it gave out keeps its room.
    PHIDP_PREPARSED_DATA data = nullptr;
    ASSERT_TRUE(HidD_GetPreparsedData(device, &data));
    HidD_FreePreparsedData(data);
    const long long before = owned_heap_bytes();
    ASSERT_TRUE(HidD_GetPreparsedData(device, &data));
    EXPECT_GT(owned_heap_bytes(), before) << "the stand-in hid.dll holds the preparsed data";
    HidD_FreePreparsedData(data);
    EXPECT_EQ(owned_heap_bytes(), before);
    CloseHandle(device);
    sim_stop();
}

TEST(Faults, BoardUnpluggedWhilePollingTicksGoOnAndStopAndDisconnectWork)
{
    ASSERT_TRUE(sim_start(""));
    const int board = sim_add_board(DRIVEN_BOARD);
    const PanelRun run = run_panel({once([&](HWND panel) {
        warm_up(panel);
        const Usage before = usage_now();
        ASSERT_TRUE(click(panel, IDC_CONNECT));
        ASSERT_TRUE(click(panel, IDC_TRANSFER));
        ASSERT_TRUE(wait_ticks(ticks_done() + 3, 3000));
        // In a block of its own: what the checks allocate is gone before the usage is compared.
        {
            const std::wstring j1_line = control_text(panel, IDC_TXT_J1_VALUES);
            EXPECT_NE(j1_line.find(L"入力:0xf5"), std::wstring::npos) << "the board's levels were read";

            sim_command("unplug " + std::to_string(board));
            const size_t unplugged_from = ticks_done();
            pump_for(1500);
            // 1.5 s at one tick per 100 ms: a stalled or dropped timer would leave only a few.
            EXPECT_GE(ticks_done() - unplugged_from, 8u);
            expect_ticks_spaced(unplugged_from);
            EXPECT_EQ(control_text(panel, IDC_TXT_J1_VALUES), j1_line)
                << "a failed exchange must leave the inputs as they were";
            const std::vector<SimEvent> events = sim_record(board);
            ASSERT_GE(unplug_time(events), 0);
            EXPECT_EQ(outputs_after(events, unplug_time(events)), 0u);
        }

        ASSERT_TRUE(click(panel, IDC_TRANSFER_STOP));
        expect_no_more_ticks();
        ASSERT_TRUE(click(panel, IDC_DISCONNECT));
        EXPECT_TRUE(is_enabled(panel, IDC_CONNECT));
        expect_no_growth(before, usage_now(), 0, SINGLE_RUN_PRIVATE_SLACK);

        // Plugged back in, the same board connects and polls again.
        sim_command("plug " + std::to_string(board));
        sim_set(board, "j1_level=0x0A");
        ASSERT_TRUE(click(panel, IDC_CONNECT));
        ASSERT_TRUE(click(panel, IDC_TRANSFER));
        ASSERT_TRUE(wait_ticks(ticks_done() + 2, 3000));
        EXPECT_NE(control_text(panel, IDC_TXT_J1_VALUES).find(L"入力:0xfa"), std::wstring::npos);
        ASSERT_TRUE(click(panel, IDC_DISCONNECT));
        expect_no_more_ticks();
    }), cancel_step()});
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.boxes.empty()) << texts_of(run);
    EXPECT_EQ(sim_wait_open_handles(0, board), 0);
    sim_stop();
}

TEST(Faults, ThousandWrongEchoReportsBeforeEachReplyAreSkipped)
{
    ASSERT_TRUE(sim_start(""));
    const int board = sim_add_board(std::string(DRIVEN_BOARD) + " bad_echo=1000");
    const PanelRun run = run_panel({once([&](HWND panel) {
        warm_up(panel);
        const Usage before = usage_now();
        ASSERT_TRUE(click(panel, IDC_CONNECT));
        // The configuration came through 1,000 strays as well.
        EXPECT_EQ(sim_state(board).j1_direction, 0x0F);
        EXPECT_TRUE(is_checked(panel, IDC_CHK_J1_DIR0));
        EXPECT_FALSE(is_checked(panel, IDC_CHK_J1_DIR4));
        ASSERT_TRUE(click(panel, IDC_TRANSFER));
        const size_t first = ticks_done();
        ASSERT_TRUE(wait_ticks(first + 3, 5000));
        EXPECT_NE(control_text(panel, IDC_TXT_J1_VALUES).find(L"入力:0xf5"), std::wstring::npos);

        // A change on the lines shows at the next ticks: each tick took its own reply, not a
        // stray left over from the tick before.
        sim_set(board, "j1_level=0x0A j2_level=0x02");
        ASSERT_TRUE(wait_ticks(ticks_done() + 2, 5000));
        EXPECT_NE(control_text(panel, IDC_TXT_J1_VALUES).find(L"入力:0xfa"), std::wstring::npos);
        EXPECT_NE(control_text(panel, IDC_TXT_J2_VALUES).find(L"入力:0x0e"), std::wstring::npos);
        expect_ticks_spaced(first);

        ASSERT_TRUE(click(panel, IDC_TRANSFER_STOP));
        expect_no_more_ticks();
        // One output report per tick: no exchange gave up and wrote again.
        EXPECT_EQ(sim_outputs(board).size(), ticks_done() + 2) << "a read_config per connect, then one per tick";
        ASSERT_TRUE(click(panel, IDC_DISCONNECT));
        expect_no_growth(before, usage_now(), 0, SINGLE_RUN_PRIVATE_SLACK);
    }), cancel_step()});
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.boxes.empty()) << texts_of(run);
    sim_stop();
}

TEST(Faults, SlowBoardTicksComeAFullIntervalAfterEachReplyAndNeverQueue)
{
    ASSERT_TRUE(sim_start(""));
    const int board = sim_add_board(std::string(DRIVEN_BOARD) + " delay_ms=500");
    const PanelRun run = run_panel({once([&](HWND panel) {
        ASSERT_TRUE(click(panel, IDC_CONNECT));
        ASSERT_TRUE(click(panel, IDC_TRANSFER));
        const size_t first = ticks_done();
        pump_for(3500);
        const size_t ticks = ticks_done() - first;
        // 3.5 s at 500 ms per reply plus a 100 ms restart: five or six ticks, never more.
        EXPECT_GE(ticks, 4u);
        EXPECT_LE(ticks, 6u);
        const TickTimes &t = tick_times();
        for (size_t i = first; i < t.end_us.size(); ++i)
            EXPECT_GE(t.end_us[i] - t.start_us[i], 450000) << "tick " << i << " waited for the board";
        expect_ticks_spaced(first);
        ASSERT_TRUE(click(panel, IDC_TRANSFER_STOP));
        expect_no_more_ticks();
        EXPECT_EQ(sim_outputs(board).size(), ticks + 1) << "read_config, then one per tick";
        ASSERT_TRUE(click(panel, IDC_DISCONNECT));
    }), cancel_step()});
    EXPECT_EQ(run.result, 0);
    sim_stop();
}

// Device settings under which no command can be framed: the connect must be refused.
class RefusedConnect : public ::testing::TestWithParam<const char *> {};

TEST_P(RefusedConnect, PanelShowsTheConnectErrorAndEndsWithOne)
{
    ASSERT_TRUE(sim_start(""));
    const int board = sim_add_board(GetParam());
    Usage before = {};
    const PanelRun run = run_panel({once([&](HWND panel) {
        // Wine keeps two registry keys open from the first mouse click of a process on; a click
        // on the board already chosen, which changes nothing, makes them before the count.
        ASSERT_TRUE(click(panel, IDC_RAD_BOARD0));
        // The connect holds a named object of the board's while it checks the lengths; the
        // first named object of a process makes the system keep a handle to their directory
        // for the rest of the process.
        CloseHandle(CreateMutexW(nullptr, FALSE, L"Global\\kestrum-test-warm-up"));
        before = usage_now();
        ASSERT_TRUE(click(panel, IDC_CONNECT));
    }), cancel_step()});
    EXPECT_EQ(run.result, 1);
    ASSERT_EQ(run.boxes.size(), 1u) << texts_of(run);
    EXPECT_EQ(run.boxes[0].text, CONNECT_FAILED_TEXT);
    EXPECT_EQ(run.boxes[0].caption, ERROR_CAPTION);
    EXPECT_EQ(sim_wait_open_handles(0, board), 0) << "the handle opened to read the lengths is closed";
    EXPECT_LE(handle_count(GetCurrentProcess()), before.handles);
    sim_stop();
}

TEST_P(RefusedConnect, ProgramShowsTheConnectErrorAndExitsWithZero)
{
    ASSERT_TRUE(sim_start(""));
    const int board = sim_add_board(GetParam());
    ChildProgram program;
    ASSERT_TRUE(start_program(program));
    ASSERT_NE(wait_for_panel(program, 15000), nullptr) << why_no_panel(program);
    post_command(program.panel, IDC_CONNECT);
    const MessageBoxSeen box = answer_message_box(program, 10000);
    EXPECT_EQ(box.text, CONNECT_FAILED_TEXT);
    EXPECT_EQ(box.caption, ERROR_CAPTION);
    EXPECT_EQ(wait_for_exit(program, 10000), 0);
    EXPECT_EQ(sim_wait_open_handles(0, board), 0);
    sim_stop();
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusedConnect,
                         ::testing::Values("caps_fail=1", "inlen=64 outlen=64", "inlen=64",
                                           "outlen=64", "inlen=0 outlen=0"),
                         [](const ::testing::TestParamInfo<const char *> &param_info) {
                             std::string name;
                             for (const char *c = param_info.param; *c; ++c)
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(Faults, ThousandConnectAndDisconnectCyclesLeaveNoHandleOrMemoryBehind)
{
    constexpr int CYCLES = 1000;
    ASSERT_TRUE(sim_start(""));
    const int board = sim_add_board(DRIVEN_BOARD);
    const PanelRun run = run_panel({once([&](HWND panel) {
        warm_up(panel);
        sim_clear_record();
        const Usage before = usage_now();
        for (int i = 0; i < CYCLES; ++i) {
            ASSERT_TRUE(click(panel, IDC_CONNECT)) << "cycle " << i;
            ASSERT_TRUE(click(panel, IDC_DISCONNECT)) << "cycle " << i;
        }
        expect_no_growth(before, usage_now(), CYCLES_HEAP_SLACK, CYCLES_PRIVATE_SLACK);
        int opens = 0, closes = 0;
        for (const SimEvent &event : sim_record(board)) {
            opens += event.kind == SimEvent::Open;
            closes += event.kind == SimEvent::Close;
        }
        EXPECT_EQ(opens, CYCLES);
        EXPECT_EQ(closes, CYCLES);
    }), cancel_step()});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(sim_wait_open_handles(0, board), 0);
    sim_stop();
}

// kestrum.exe itself, driven from here with sent messages: handles of the process as the
// system handle table shows them.
TEST(Faults, ProgramSurvivesUnplugAndThousandConnectCyclesAndExitsWithZero)
{
    constexpr int CYCLES = 1000;
    ASSERT_TRUE(sim_start(""));
    const int board = sim_add_board(DRIVEN_BOARD);
    ChildProgram program;
    ASSERT_TRUE(start_program(program));
    ASSERT_NE(wait_for_panel(program, 15000), nullptr) << why_no_panel(program);
    const PROCESS_INFORMATION &process = program.process;
    HWND panel = program.panel;
    auto command = [&](int id) {
        ASSERT_TRUE(is_enabled(panel, id)) << "control " << id;
        ASSERT_TRUE(send_command(panel, id, 5000));
    };
    WaitForInputIdle(process.hProcess, 5000);
    command(IDC_CONNECT);
    command(IDC_DISCONNECT);
    const long start_handles = handle_count(process.hProcess);
    ASSERT_GT(start_handles, 0);

    command(IDC_CONNECT);
    command(IDC_TRANSFER);
    ASSERT_TRUE(sim_wait_outputs(4, board, 5000));
    sim_command("unplug " + std::to_string(board));
    Sleep(1000);
    EXPECT_TRUE(responds(panel));
    command(IDC_TRANSFER_STOP);
    command(IDC_DISCONNECT);
    EXPECT_LE(handle_count(process.hProcess), start_handles);

    sim_command("plug " + std::to_string(board));
    for (int i = 0; i < CYCLES; ++i) {
        command(IDC_CONNECT);
        command(IDC_DISCONNECT);
        if (HasFatalFailure())
            break;
    }
    EXPECT_LE(handle_count(process.hProcess), start_handles);
    EXPECT_TRUE(responds(panel));
    EXPECT_EQ(close_program(program, 10000), 0);
    EXPECT_EQ(sim_wait_open_handles(0, board), 0);
    sim_stop();
}

}  // namespace
