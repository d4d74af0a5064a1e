// The real panel (PIC_DLG with panel_proc) in this process, against a board that another
// program has, that answers a tick after the exchange gave up on it, or that keeps sending
// reports of other echoes for longer than an exchange waits. Built twice: in sim/ through the
// stand-ins (faults_test), and into platform/ with KESTRUM_TEST_DRIVER_LEVEL on Wine's own HID
// stack (faults_platform_test, ARCH.platform.faults).
#include "child_program.h"
#include "panel_driver.h"
#include "process_figures.h"
#include "sim_client.h"
#include "sim_control.h"
#include "way_in.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const wchar_t CONNECT_FAILED_TEXT[] = L"I/Oボードとの接続ができませんでした。";
const wchar_t ERROR_CAPTION[] = L"エラー";
// Every J1 line an input, driven from outside: the J1 value line shows the level.
const char DRIVEN_J1[] = "board j1dir=0xFF j1_drive=0xFF j1_level=0x0F";
// An exchange waits 2 s for its reply; a tick that waits longer than this did not keep to it.
constexpr int64_t TICK_BOUND_US = 6000000;

size_t ticks_done()
{
    return tick_times().end_us.size();
}

bool wait_ticks(size_t count, int timeout_ms)
{
    return pump_until([&] { return ticks_done() >= count; }, timeout_ms);
}

bool shows_j1_input(HWND panel, const wchar_t *level)
{
    return control_text(panel, IDC_TXT_J1_VALUES).find(std::wstring(L"入力:") + level) !=
           std::wstring::npos;
}

// Another program on the board, and the port I/O report it sends.
struct OtherProgram {
    const char *name;
    const wchar_t *program;   // of the build (program_of_build), or beside this test
    bool of_build;
    const wchar_t *arguments;
    uint8_t j1_output, j2_output;
};

const OtherProgram OTHER_PROGRAMS[] = {
    {"watch", L"kestrum-cli.exe", true, L"watch --interval 20", 0xFF, 0x0F},
    {"library_user", L"board_holder.exe", false, L"0 0", 0x5A, 0x05},
};

// The name alone in the test's name.
void PrintTo(const OtherProgram &other, std::ostream *out)
{
    *out << other.name;
}

// The panel's board list and connection exist once per process: one panel run per case.
class PanelBesideAnotherProgram : public ::testing::TestWithParam<OtherProgram> {};

// The panel shares a board with other panels only: beside kestrum-cli's watch or a program of
// the library's, each of which has the board for itself, its Connect shows the error it shows
// for a board that can't be opened and ends the panel, and the other program keeps the board,
// which got nothing from the panel.
TEST_P(PanelBesideAnotherProgram, ConnectShowsTheConnectErrorAndTheOtherKeepsTheBoard)
{
    const OtherProgram &other = GetParam();
    ASSERT_TRUE(start_boards("board"));
    ChildProgram program;
    ChildStart how;
    how.capture_output = true;
    ASSERT_TRUE(start_program(program,
                              other.of_build ? program_of_build(other.program).c_str() : other.program,
                              other.arguments, how));
    ASSERT_TRUE(sim_wait_outputs(3, 0, 15000)) << "it does not poll the board";
    const PanelRun run = run_panel({once([&](HWND panel) {
        ASSERT_TRUE(click(panel, IDC_CONNECT));
    }), cancel_step()});
    EXPECT_EQ(run.result, 1);
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0].text, CONNECT_FAILED_TEXT);
    EXPECT_EQ(run.boxes[0].caption, ERROR_CAPTION);

    const size_t polled = sim_outputs(0).size();
    EXPECT_TRUE(sim_wait_outputs(polled + 3, 0)) << "the other program lost the board";
    std::vector<uint8_t> report(65, 0);
    report[1] = 0x20;
    report[2] = 0x01;
    report[3] = other.j1_output;
    report[4] = 0x02;
    report[5] = other.j2_output;
    for (const SimEvent &event : sim_outputs(0))
        if (event.bytes != report) {
            ADD_FAILURE() << "the board got a report that is not the other program's";
            break;
        }
    EXPECT_EQ(wait_for_exit(program, 0), -1) << "the other program ended";
    sim_stop();
}

INSTANTIATE_TEST_SUITE_P(Faults, PanelBesideAnotherProgram, ::testing::ValuesIn(OTHER_PROGRAMS),
                         [](const ::testing::TestParamInfo<OtherProgram> &param_info) {
                             return std::string(param_info.param.name);
                         });

// The board answers one port command 3 s late, after the tick's exchange gave up at 2 s. The
// reply that comes late may pass for the next tick's (it carries the same echo), but from the
// tick after on each tick shows its own reply: a change of the inputs shows at the first tick
// that follows it, not one tick later.
TEST(PanelPollingFaults, AReplyAfterTheBoundIsNotShownByTheTicksAfterIt)
{
    ASSERT_TRUE(start_boards(DRIVEN_J1));
    const PanelRun run = run_panel({once([&](HWND panel) {
        ASSERT_TRUE(click(panel, IDC_CONNECT));
        ASSERT_TRUE(click(panel, IDC_TRANSFER));
        ASSERT_TRUE(wait_ticks(ticks_done() + 2, 5000));
        EXPECT_TRUE(shows_j1_input(panel, L"0x0f"));

        sim_set(0, "delay_ms=3000");
        const size_t late = ticks_done();
        ASSERT_TRUE(wait_ticks(late + 1, 10000));
        sim_set(0, "delay_ms=0");
        const TickTimes &t = tick_times();
        EXPECT_GE(t.end_us[late] - t.start_us[late], 1900000) << "the tick did not wait for the reply";
        EXPECT_LT(t.end_us[late] - t.start_us[late], 2900000) << "the tick took the late reply itself";
        // The tick that may take the late reply, and two more.
        ASSERT_TRUE(wait_ticks(ticks_done() + 3, 10000));

        for (const wchar_t *level : {L"0xf0", L"0x3c", L"0x0f"}) {
            sim_set(0, "j1_level=" + sim_narrow(level));
            ASSERT_TRUE(wait_ticks(ticks_done() + 1, 5000));
            EXPECT_TRUE(shows_j1_input(panel, level))
                << "the tick after the change shows " << sim_narrow(control_text(panel, IDC_TXT_J1_VALUES));
        }
        ASSERT_TRUE(click(panel, IDC_TRANSFER_STOP));
        ASSERT_TRUE(click(panel, IDC_DISCONNECT));
    }), cancel_step()});
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.boxes.empty());
    sim_stop();
}

// A board that sends unasked reports of another echo every 5 ms, for ever: the ticks show the
// inputs from their own replies. Once it answers 20 s late, and the unasked reports carry
// other inputs, each tick's exchange gives up after its bound, as after a lost reply, the
// ticks go on at their pace and leave the inputs shown as they were, and Stop and Disconnect
// work as ever.
TEST(PanelPollingFaults, TicksGoOnWhileWrongEchoReportsKeepComingPastTheBound)
{
    ASSERT_TRUE(start_boards((std::string(DRIVEN_J1) + " stray_ms=5").c_str()));
    const PanelRun run = run_panel({once([&](HWND panel) {
        ASSERT_TRUE(click(panel, IDC_CONNECT));
        ASSERT_TRUE(click(panel, IDC_TRANSFER));
        ASSERT_TRUE(wait_ticks(ticks_done() + 2, 5000));
        const std::wstring shown = control_text(panel, IDC_TXT_J1_VALUES);
        EXPECT_TRUE(shows_j1_input(panel, L"0x0f")) << sim_narrow(shown);

        sim_set(0, "delay_ms=20000 j1_level=0xF0");
        const size_t first = ticks_done();
        pump_for(7000);
        const TickTimes &t = tick_times();
        // About one tick every 2.1 s: the bound and the interval. A tick held by the reports
        // would end only with the late reply.
        EXPECT_GE(ticks_done() - first, 2u) << "the ticks did not go on";
        for (size_t i = first; i < t.end_us.size(); ++i)
            EXPECT_LT(t.end_us[i] - t.start_us[i], TICK_BOUND_US) << "tick " << i;
        EXPECT_EQ(control_text(panel, IDC_TXT_J1_VALUES), shown)
            << "a failed exchange must leave the inputs as they were";

        ASSERT_TRUE(click(panel, IDC_TRANSFER_STOP));
        const size_t stopped = ticks_done();
        pump_for(400);
        EXPECT_EQ(ticks_done(), stopped) << "a tick after Stop";
        ASSERT_TRUE(click(panel, IDC_DISCONNECT));
        EXPECT_TRUE(is_enabled(panel, IDC_CONNECT));
    }), cancel_step()});
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.boxes.empty());
    sim_stop();
}

}  // namespace
