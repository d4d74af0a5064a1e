// The panel controller driven as a user would, with the real dialog under Wine, against the
// simulated board. Each TEST is its own process: the panel's board list and connection exist
// once per process, so each board set needs a process of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "panel_driver.h"
#include "panel_proc.h"
#include "sim_client.h"

namespace {

// Size of the command itself; an output report carries one more byte in front, the report ID, so a
// complete report is at least 65 bytes long.
constexpr int COMMAND_LENGTH = 64;
constexpr uint8_t CMD_PORT_IO = 0x20, CMD_READ_CONFIG = 0xF8, CMD_WRITE_CONFIG = 0xF9;
// The message texts are compared character for character with what the panel shows, so a change of
// wording in the panel has to be repeated here.
const wchar_t NO_BOARD_TEXT[] = L"I/Oボードが接続されていません";
const wchar_t CONNECT_FAILED_TEXT[] = L"I/Oボードとの接続ができませんでした。";
const wchar_t REPLUG_TEXT[] = L"I/OボードのUSBポートを抜き差ししてください。";
const wchar_t ERROR_CAPTION[] = L"エラー";
const wchar_t MESSAGE_CAPTION[] = L"メッセージ";

// Config lines for count boards with the same settings.
std::string boards(int count, const std::string &settings = "")
{
    std::string lines;
    // A count of 0 gives an empty string, the same configuration NoBoardTellsSoAndEndsWithZero
    // passes to sim_start.
    for (int i = 0; i < count; ++i)
        lines += "board " + settings + "\n";
    return lines;
}

// The 64-byte command carried by an output report (report ID first).
std::vector<uint8_t> command_of(const SimEvent &output)
{
    // Precondition: the report holds at least 1 + COMMAND_LENGTH bytes, because the iterators are
    // not checked here. last_command tests the size before it calls this.
    return std::vector<uint8_t>(output.bytes.begin() + 1, output.bytes.begin() + 1 + COMMAND_LENGTH);
}

// The command with the given leading bytes, zero up to and including the echo byte.
std::vector<uint8_t> command(std::initializer_list<uint8_t> leading)
{
    std::vector<uint8_t> bytes(leading);
    // Fills up with zeros to 64 bytes, so comparing with a sent command also proves that its
    // unused tail is zero.
    bytes.resize(COMMAND_LENGTH, 0);
    return bytes;
}

// The expected command of one tick. Each output byte follows its own fixed marker, 0x01 for J1 and
// 0x02 for J2, so port_io(0xFE, 0x0F) starts 20 01 FE 02 0F and the rest is zero.
std::vector<uint8_t> port_io(uint8_t j1_output, uint8_t j2_output)
{
    return command({CMD_PORT_IO, 0x01, j1_output, 0x02, j2_output});
}

// The expected command of Setup. The pull-up byte stands at index 2 and the directions at 5 and 6,
// so write_config(0x02, 0xF0, 0xF5) starts F9 00 02 00 00 F0 F5.
std::vector<uint8_t> write_config(uint8_t pullup, uint8_t j1_direction, uint8_t j2_direction)
{
    return command({CMD_WRITE_CONFIG, 0, pullup, 0, 0, j1_direction, j2_direction});
}

// The command of the last output report board received.
std::vector<uint8_t> last_command(int board = 0)
{
    const std::vector<SimEvent> outputs = sim_outputs(board);
    // With no report, or one too short to hold a command, the result is an empty vector. It can
    // never equal an expected 64-byte command, so the caller's EXPECT_EQ fails instead of reading
    // past the end.
    if (outputs.empty() || outputs.back().bytes.size() < 1 + COMMAND_LENGTH)
        return {};
    return command_of(outputs.back());
}

// Counts every output report, the configuration read sent by Connect included. One tick after
// Connect therefore makes 2, and the tests that wait for ticks add 1 for that read.
size_t output_count(int board = 0)
{
    return sim_outputs(board).size();
}

// Uses EXPECT throughout, so one wrong property does not hide the others. The caller must make
// sure the box exists, which is why the tests assert the size of run.boxes before they index it.
void expect_box(const MessageBoxSeen &box, const wchar_t *text, const wchar_t *caption)
{
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.caption, caption);
    EXPECT_EQ(box.buttons, 1);
    EXPECT_TRUE(box.ok_button);
    EXPECT_FALSE(box.icon);
    EXPECT_NE(box.owner, nullptr) << "the box is not owned by the panel";
    EXPECT_EQ(box.owner_caption, L"I/Oボードサンプル");
}

// The captions from the dialog template carry no colon and no value, which is how a line that was
// never rendered is told from one that shows zero.
void expect_template_lines(HWND panel)
{
    EXPECT_EQ(control_text(panel, IDC_TXT_J2_CONFIG), L"J2IO設定");
    EXPECT_EQ(control_text(panel, IDC_TXT_J1_CONFIG), L"J1IO設定");
    EXPECT_EQ(control_text(panel, IDC_TXT_J2_VALUES), L"J2IO値");
    EXPECT_EQ(control_text(panel, IDC_TXT_J1_VALUES), L"J1IO値");
}

// These helpers turn a row of boxes into a mask with the first identifier as bit 0, so marks on
// boxes 0, 2, 5 and 7 read as 0xA5. They depend on the identifiers of a row being consecutive.
unsigned j1_directions(HWND panel) { return row_marks(panel, IDC_CHK_J1_DIR0, IDC_CHK_J1_DIR7); }
unsigned j2_directions(HWND panel) { return row_marks(panel, IDC_CHK_J2_DIR0, IDC_CHK_J2_DIR3); }
unsigned j1_states(HWND panel) { return row_marks(panel, IDC_CHK_J1_IO0, IDC_CHK_J1_IO7); }
unsigned j2_states(HWND panel) { return row_marks(panel, IDC_CHK_J2_IO0, IDC_CHK_J2_IO3); }
unsigned board_marks(HWND panel) { return row_marks(panel, IDC_RAD_BOARD0, IDC_RAD_BOARD3); }

// Steps that bring a panel with its board 0 selected to each state.
Step connect_step(int board_count)
{
    // Captures by value because the step runs later, inside run_panel, when this function has long
    // returned. The state check belongs to the step, so a test that goes wrong already at Connect
    // says so there.
    return once([board_count](HWND panel) {
        click(panel, IDC_CONNECT);
        expect_panel_state(panel, PanelState::Connected, board_count);
    });
}

Step transfer_step(int board_count)
{
    // Needs the Connected state first, so the tests place it after connect_step. It checks the
    // state only; the first output command goes out with the next tick.
    return once([board_count](HWND panel) {
        click(panel, IDC_TRANSFER);
        expect_panel_state(panel, PanelState::Polling, board_count);
    });
}

// ---- Start-up ----

TEST(PanelStartup, NoBoardTellsSoAndEndsWithZero)
{
    // The simulated boards must exist before run_panel, since the panel looks for boards as it
    // starts. ASSERT ends the test here if the simulator did not start.
    ASSERT_TRUE(sim_start(""));
    const PanelRun run = run_panel({});
    EXPECT_EQ(run.result, 0);
    ASSERT_EQ(run.boxes.size(), 1u);
    expect_box(run.boxes[0], NO_BOARD_TEXT, ERROR_CAPTION);
    EXPECT_EQ(run.steps_run, 0);
}

// Start-up with count boards: Disconnected, board 0 chosen, nothing sent, template captions.
void check_startup(int count)
{
    ASSERT_TRUE(sim_start(boards(count).c_str()));
    const PanelRun run = run_panel({once([count](HWND panel) {
                                        expect_panel_state(panel, PanelState::Disconnected, count);
                                        // The mask is exactly 0x1: board 0 is chosen without a
                                        // click and no second radio button is marked along with
                                        // it.
                                        EXPECT_EQ(board_marks(panel), 0x1u);
                                        EXPECT_EQ(j1_directions(panel), 0u);
                                        EXPECT_EQ(j2_directions(panel), 0u);
                                        EXPECT_EQ(j1_states(panel), 0u);
                                        EXPECT_EQ(j2_states(panel), 0u);
                                        EXPECT_FALSE(is_checked(panel, IDC_CHK_PULLUP));
                                        expect_template_lines(panel);
                                    }),
                                    cancel_step()});
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.boxes.empty());
    // Start-up may look for boards but must not send them anything; the first report is the one
    // Connect causes.
    EXPECT_EQ(output_count(-1), 0u);
    EXPECT_EQ(sim_open_handles(-1), 0) << "discovery left a handle open";
}

TEST(PanelStartup, OneBoard) { check_startup(1); }
TEST(PanelStartup, ThreeBoards) { check_startup(3); }
TEST(PanelStartup, FourBoards) { check_startup(4); }
// One board more than there are radio buttons. The panel has to start normally and show no message
// box, just as with four.
TEST(PanelStartup, FiveBoardsOfferFour) { check_startup(5); }

// ---- Connect ----

TEST(PanelConnect, FromDisconnectedReadsTheConfiguration)
{
    // J1 gets 0xA5, an uneven bit pattern that would expose a shifted row. J2 gets 0x0A, bits 1
    // and 3 of its four boxes. The pull-up byte is inverted: 0x00 means on.
    ASSERT_TRUE(sim_start(boards(1, "j1dir=0xA5 j2dir=0x0A pullup=0x00").c_str()));
    const PanelRun run = run_panel(
        {connect_step(1), once([](HWND panel) {
             EXPECT_EQ(sim_open_handles(0), 1);
             // ASSERT inside a lambda leaves only that lambda, not the test, so the checks after
             // run_panel still run.
             ASSERT_EQ(output_count(), 1u);
             EXPECT_EQ(last_command(), command({CMD_READ_CONFIG}));
             EXPECT_EQ(j1_directions(panel), 0xA5u);
             EXPECT_EQ(j2_directions(panel), 0x0Au);
             // Bit 0 of the pull-up byte is clear, so the box is marked and the J2 line ends in
             // the word for "present".
             EXPECT_TRUE(is_checked(panel, IDC_CHK_PULLUP));
             EXPECT_EQ(control_text(panel, IDC_TXT_J2_CONFIG), L"J2IO設定:0x0a(00001010) プルアップ:有");
             EXPECT_EQ(control_text(panel, IDC_TXT_J1_CONFIG), L"J1IO設定:0xa5(10100101)");
             // The value lines and the state rows wait for the first tick.
             EXPECT_EQ(control_text(panel, IDC_TXT_J2_VALUES), L"J2IO値");
             EXPECT_EQ(control_text(panel, IDC_TXT_J1_VALUES), L"J1IO値");
             EXPECT_EQ(j1_states(panel), 0u);
             EXPECT_EQ(j2_states(panel), 0u);
         }),
         cancel_step()});
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.boxes.empty());
}

// Connect with the radio button of board `chosen` checked; only that board is opened.
void check_board_walk(int count, int chosen)
{
    ASSERT_TRUE(sim_start(boards(count).c_str()));
    const PanelRun run = run_panel(
        {once([chosen](HWND panel) {
             // Relies on consecutive radio button identifiers. With chosen = 3 the click goes to
             // IDC_RAD_BOARD0 + 3 and the expected mask is 1 << 3 = 0x8.
             click(panel, IDC_RAD_BOARD0 + chosen);
             EXPECT_EQ(board_marks(panel), 1u << chosen) << "the other radio buttons stay marked";
         }),
         connect_step(count), once([count, chosen](HWND) {
             // Walks over all simulated boards, those without a radio button included, so opening
             // a neighbour or sending it the read is noticed. The chosen board has one handle and
             // one report, the configuration read.
             for (int board = 0; board < count; ++board) {
                 SCOPED_TRACE(testing::Message() << "board " << board);
                 EXPECT_EQ(sim_open_handles(board), board == chosen ? 1 : 0);
                 EXPECT_EQ(output_count(board), board == chosen ? 1u : 0u);
             }
         }),
         cancel_step()});
    EXPECT_EQ(run.result, 0);
}

TEST(PanelConnect, SecondOfThreeBoards) { check_board_walk(3, 2); }
TEST(PanelConnect, FourthOfFourBoards) { check_board_walk(4, 3); }
// The last radio button with a fifth board present: index 3 must be opened, and index 4, which has
// no button, must stay untouched.
TEST(PanelConnect, FourthOfFiveBoards) { check_board_walk(5, 3); }

// The board vanishes after the panel has listed it, so the failure comes from Connect and not from
// start-up. No cancel_step follows because the failed connection itself ends the panel, with
// result 1 instead of 0.
TEST(PanelConnect, BoardGoneAfterDiscoveryEndsThePanelWithOne)
{
    ASSERT_TRUE(sim_start(boards(1).c_str()));
    const PanelRun run = run_panel({once([](HWND) { sim_command("unplug 0"); }),
                                    once([](HWND panel) { click(panel, IDC_CONNECT); })});
    EXPECT_EQ(run.result, 1);
    ASSERT_EQ(run.boxes.size(), 1u);
    expect_box(run.boxes[0], CONNECT_FAILED_TEXT, ERROR_CAPTION);
    // The connection fails before anything is sent, so not even the configuration read may be
    // recorded.
    EXPECT_EQ(output_count(), 0u);
}

// ---- Setup and AwaitingReplug ----

TEST(PanelSetup, WritesTheConfigurationClosesAndAsksForAReplug)
{
    // A pull-up byte of 0x02 has bit 0 clear and another bit set. It must come back as 0x02, which
    // shows that Setup does not rebuild the byte from the check box when the user left that box
    // alone.
    ASSERT_TRUE(sim_start(boards(1, "j1dir=0xF0 j2dir=0xF5 pullup=0x02").c_str()));
    const PanelRun run = run_panel(
        {connect_step(1), once([](HWND panel) {
             click(panel, IDC_SETUP);
             expect_panel_state(panel, PanelState::AwaitingReplug, 1);
             // Bits the user did not touch go back as read, bits 4 to 7 of J2 included.
             EXPECT_EQ(last_command(), write_config(0x02, 0xF0, 0xF5));
             // Setup has to give up the handle itself, because the board is about to be unplugged
             // and Connect opens it anew.
             EXPECT_EQ(sim_open_handles(0), 0);
         }),
         once([](HWND) { sim_command("replug 0"); }), connect_step(1), once([](HWND panel) {
             // Exactly one handle after the second Connect: the one from before Setup did not
             // survive next to the new one.
             EXPECT_EQ(sim_open_handles(0), 1);
             EXPECT_EQ(last_command(), command({CMD_READ_CONFIG}));
         }),
         cancel_step()});
    EXPECT_EQ(run.result, 0);
    // One box for the whole run, so the second Connect, after a replug in the same place, brought
    // up no error.
    ASSERT_EQ(run.boxes.size(), 1u);
    expect_box(run.boxes[0], REPLUG_TEXT, MESSAGE_CAPTION);
}

// The write error itself is not reported: the user sees the same replug message, the same state
// and the same result as after a good write.
TEST(PanelSetup, FailedWriteStillClosesAndAsks)
{
    ASSERT_TRUE(sim_start(boards(1, "j1dir=0x0F").c_str()));
    // The fault is switched on only after Connect, in a step of its own. Set any earlier it would
    // also hit the configuration read, and the test would never reach Setup.
    const PanelRun run = run_panel({connect_step(1), once([](HWND) { sim_set(0, "short_write=1"); }),
                                    once([](HWND panel) {
                                        click(panel, IDC_SETUP);
                                        expect_panel_state(panel, PanelState::AwaitingReplug, 1);
                                        EXPECT_EQ(sim_open_handles(0), 0);
                                    }),
                                    cancel_step()});
    EXPECT_EQ(run.result, 0);
    ASSERT_EQ(run.boxes.size(), 1u);
    expect_box(run.boxes[0], REPLUG_TEXT, MESSAGE_CAPTION);
}

// After a replug marked as moved the panel does not find the board again. Connect then fails as it
// does for a board that is gone: error box, result 1, and no cancel_step needed.
TEST(PanelSetup, ConnectAfterAMovedReplugFailsAndEndsWithOne)
{
    ASSERT_TRUE(sim_start(boards(1).c_str()));
    const PanelRun run = run_panel(
        {connect_step(1), once([](HWND panel) { click(panel, IDC_SETUP); }),
         once([](HWND) { sim_command("replug 0 moved"); }),
         once([](HWND panel) { click(panel, IDC_CONNECT); })});
    EXPECT_EQ(run.result, 1);
    // The order matters: the replug request from Setup comes first and the connection error
    // second.
    ASSERT_EQ(run.boxes.size(), 2u);
    expect_box(run.boxes[0], REPLUG_TEXT, MESSAGE_CAPTION);
    expect_box(run.boxes[1], CONNECT_FAILED_TEXT, ERROR_CAPTION);
}

// ---- Send/Receive ----

TEST(PanelPolling, TickSendsOutputsAndShowsInputs)
{
    // Every line an input, driven from outside, so the inputs are exactly the levels.
    ASSERT_TRUE(sim_start(
        boards(1, "j1dir=0xFF j2dir=0x0F j1_drive=0xFF j1_level=0xA5 j2_drive=0x0F j2_level=0x06")
            .c_str()));
    const PanelRun run = run_panel(
        {connect_step(1), transfer_step(1), once([](HWND panel) {
             send_tick(panel);
             // J1 has eight lines and J2 four, so all ones is 0xFF and 0x0F; the upper half of the
             // J2 byte stays zero.
             EXPECT_EQ(last_command(), port_io(0xFF, 0x0F)) << "outputs start at all ones";
             // The output and input parts differ on purpose, 0x0f against 0x06, so a line that
             // printed one value twice would fail.
             EXPECT_EQ(control_text(panel, IDC_TXT_J2_VALUES), L"J2IO出力:0x0f(00001111) 入力:0x06(00000110)");
             EXPECT_EQ(control_text(panel, IDC_TXT_J1_VALUES), L"J1IO出力:0xff(11111111) 入力:0xa5(10100101)");
             EXPECT_EQ(j1_states(panel), 0xA5u);
             EXPECT_EQ(j2_states(panel), 0x06u);
             expect_panel_state(panel, PanelState::Polling, 1);
         }),
         once([](HWND panel) {
             // New levels without any click: the marks must follow the inputs at the next tick,
             // while the output part of the line stays at 0xff.
             sim_set(0, "j1_level=0x3C j2_level=0x09");
             send_tick(panel);
             EXPECT_EQ(j1_states(panel), 0x3Cu);
             EXPECT_EQ(j2_states(panel), 0x09u);
             EXPECT_EQ(control_text(panel, IDC_TXT_J1_VALUES), L"J1IO出力:0xff(11111111) 入力:0x3c(00111100)");
         }),
         cancel_step()});
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.boxes.empty());
}

TEST(PanelPolling, ClicksOnTheStateRowsSetTheOutputBits)
{
    // Inputs all high: after every tick each box is marked, so each click clears its bit.
    ASSERT_TRUE(sim_start(
        boards(1, "j1dir=0xFF j2dir=0x0F j1_drive=0xFF j1_level=0xFF j2_drive=0x0F j2_level=0x0F")
            .c_str()));
    // Each row gives the outputs after all clicks so far, not after its own click alone. J1 goes
    // 0xFF, 0xFE (bit 0 off), 0x7E (bit 7), 0x6E (bit 4); then J2 goes 0x0F, 0x07 (bit 3), 0x06
    // (bit 0).
    const struct {
        int id;
        uint8_t j1_output, j2_output;
    } clicks[] = {
        {IDC_CHK_J1_IO0, 0xFE, 0x0F}, {IDC_CHK_J1_IO7, 0x7E, 0x0F}, {IDC_CHK_J1_IO4, 0x6E, 0x0F},
        {IDC_CHK_J2_IO3, 0x6E, 0x07}, {IDC_CHK_J2_IO0, 0x6E, 0x06},
    };
    // The tick before the first click is needed: it marks the boxes from the high inputs. Without
    // it the first click would mark an empty box and leave its output bit set.
    std::vector<Step> steps = {connect_step(1), transfer_step(1), once(send_tick)};
    // The lambda copies c, because the steps run only in run_panel, after this loop has ended.
    for (const auto &c : clicks)
        steps.push_back(once([c](HWND panel) {
            SCOPED_TRACE(testing::Message() << "click on " << c.id);
            const size_t before = output_count();
            click(panel, c.id);
            // Between click and tick the box shows the wanted output; the tick then overwrites it
            // with the input, which is still high. So the mark goes off and comes back while the
            // output bit stays cleared.
            EXPECT_FALSE(is_checked(panel, c.id));
            EXPECT_EQ(output_count(), before) << "a click sent something by itself";
            send_tick(panel);
            EXPECT_EQ(last_command(), port_io(c.j1_output, c.j2_output));
            EXPECT_TRUE(is_checked(panel, c.id)) << "the tick did not show the input again";
        }));
    steps.push_back(cancel_step());
    const PanelRun run = run_panel(steps);
    EXPECT_EQ(run.result, 0);
}

// Ties the picture to the bits: the leftmost J2 box must drive bit 3, as in a written binary
// number. A test by identifier alone would miss a template with the boxes in reverse order.
TEST(PanelPolling, J2StateRowRunsFromBitThreeOnTheLeft)
{
    ASSERT_TRUE(sim_start(boards(1, "j2dir=0x0F j2_drive=0x0F j2_level=0x0F").c_str()));
    const PanelRun run = run_panel(
        {connect_step(1), transfer_step(1), once(send_tick), once([](HWND panel) {
             // The leftmost box of the row, found by its place on the panel.
             int leftmost = 0;
             // Starts at the largest LONG, so the first box examined becomes the leftmost for now,
             // wherever the window stands.
             LONG left = LONG_MAX;
             for (int id = IDC_CHK_J2_IO0; id <= IDC_CHK_J2_IO3; ++id) {
                 RECT r;
                 // The rectangles are in screen coordinates. They are only compared with each
                 // other, so no conversion to the panel is needed.
                 GetWindowRect(GetDlgItem(panel, id), &r);
                 if (r.left < left) {
                     left = r.left;
                     leftmost = id;
                 }
             }
             click(panel, leftmost);
             send_tick(panel);
             // Clearing bit 3 turns 0x0F into 0x07. J1 stays 0xFF, which shows that the click did
             // not reach the other row.
             EXPECT_EQ(last_command(), port_io(0xFF, 0x07));
         }),
         cancel_step()});
    EXPECT_EQ(run.result, 0);
}

// Counts the texts and marks that reach the polled controls: each one is subclassed, and its
// WM_SETTEXT and BM_SETCHECK messages are counted before the control handles them.
struct RepaintCounter {
    // The window procedure each control had before watch replaced it. counting_proc looks it up
    // here, since a window procedure has no object of its own to keep it in.
    static inline std::map<HWND, WNDPROC> originals;
    static inline std::map<int, int> sets;   // control identifier -> texts or marks set

    // Has to be static to serve as a WNDPROC. It only counts and passes every message on, so the
    // controls behave as they would without it.
    static LRESULT CALLBACK counting_proc(HWND control, UINT message, WPARAM wparam, LPARAM lparam)
    {
        // Only messages that set something count. Reading a text or a mark, as the checks
        // themselves do, leaves the counts alone.
        if (message == WM_SETTEXT || message == BM_SETCHECK)
            ++sets[GetDlgCtrlID(control)];
        // CallWindowProcW is required here: the value SetWindowLongPtrW returned may be a handle
        // that stands for a procedure and not an address to call.
        return CallWindowProcW(originals[control], control, message, wparam, lparam);
    }

    // Takes the identifiers first to last, both included. A control may be watched only once: a
    // second time counting_proc would be stored as its own original and would call itself without
    // end.
    static void watch(HWND panel, int first, int last)
    {
        for (int id = first; id <= last; ++id) {
            HWND control = GetDlgItem(panel, id);
            originals[control] = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(
                control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(counting_proc)));
        }
    }

    // The identifiers that were set since the last call, in order.
    static std::vector<int> take()
    {
        // An identifier appears once for each time it was set, so a control set twice in one tick
        // shows up as a duplicate and fails the comparison. The order is ascending by identifier,
        // because sets is an ordered map, and not the order of the calls.
        std::vector<int> ids;
        for (const auto &[id, count] : sets)
            for (int i = 0; i < count; ++i)
                ids.push_back(id);
        // Clearing makes each call cover only the time since the one before, so the checks build
        // on each other and cannot be reordered freely.
        sets.clear();
        return ids;
    }
};

TEST(PanelPolling, SteadyTicksLeaveLinesAndMarksAloneAndEachChangeShowsAtOnce)
{
    ASSERT_TRUE(sim_start(
        boards(1, "j1dir=0xFF j2dir=0x0F j1_drive=0xFF j1_level=0xA5 j2_drive=0x0F j2_level=0x06")
            .c_str()));
    const PanelRun run = run_panel(
        {connect_step(1), transfer_step(1), once([](HWND panel) {
             // Watching starts after Connect and Send/Receive, so texts set by those transitions
             // are not counted.
             RepaintCounter::watch(panel, IDC_TXT_J2_VALUES, IDC_TXT_J1_VALUES);
             RepaintCounter::watch(panel, IDC_CHK_J1_IO0, IDC_CHK_J1_IO7);
             RepaintCounter::watch(panel, IDC_CHK_J2_IO0, IDC_CHK_J2_IO3);
             // The first tick after connect: both lines are new; the boxes are still
             // unmarked, as the template made them, so only the high inputs' boxes change.
             send_tick(panel);
             // 0xA5 has bits 0, 2, 5 and 7 set and 0x06 has bits 1 and 2, which makes six boxes,
             // plus the two value lines.
             EXPECT_EQ(RepaintCounter::take(),
                       (std::vector<int>{IDC_CHK_J1_IO0, IDC_CHK_J1_IO2, IDC_CHK_J1_IO5,
                                         IDC_CHK_J1_IO7, IDC_CHK_J2_IO1, IDC_CHK_J2_IO2,
                                         IDC_TXT_J2_VALUES, IDC_TXT_J1_VALUES}));
             for (int tick = 0; tick < 5; ++tick)
                 send_tick(panel);
             // Levels and outputs are the same for five ticks, so nothing may be set again, not
             // even to the value it already has.
             EXPECT_EQ(RepaintCounter::take(), std::vector<int>{}) << "steady ticks repainted";

             // One J1 input and one J2 input change: exactly their boxes and lines follow.
             sim_set(0, "j1_level=0xA4 j2_level=0x0E");
             // From 0xA5 to 0xA4 only J1 bit 0 changes, and from 0x06 to 0x0E only J2 bit 3. The
             // other ten boxes must not be touched.
             send_tick(panel);
             EXPECT_EQ(RepaintCounter::take(),
                       (std::vector<int>{IDC_CHK_J1_IO0, IDC_CHK_J2_IO3, IDC_TXT_J2_VALUES,
                                         IDC_TXT_J1_VALUES}));
             EXPECT_EQ(j1_states(panel), 0xA4u);
             EXPECT_EQ(j2_states(panel), 0x0Eu);
             EXPECT_EQ(control_text(panel, IDC_TXT_J2_VALUES), L"J2IO出力:0x0f(00001111) 入力:0x0e(00001110)");
             EXPECT_EQ(control_text(panel, IDC_TXT_J1_VALUES), L"J1IO出力:0xff(11111111) 入力:0xa4(10100100)");

             // A click changes only the output: the J1 line follows at the next tick, the
             // box shows the input again, and the J2 line stays as it is.
             click(panel, IDC_CHK_J1_IO2);
             // Drops whatever the click itself set, so that the next list holds the work of the
             // tick alone.
             RepaintCounter::take();
             send_tick(panel);
             // Input bit 2 is high, so the tick marks the box again. The click took bit 2 out of
             // the J1 output, 0xFF to 0xFB, and that alone changes the J1 line although the input
             // is still 0xA4.
             EXPECT_EQ(RepaintCounter::take(), (std::vector<int>{IDC_CHK_J1_IO2, IDC_TXT_J1_VALUES}));
             EXPECT_EQ(control_text(panel, IDC_TXT_J1_VALUES), L"J1IO出力:0xfb(11111011) 入力:0xa4(10100100)");
             EXPECT_EQ(j1_states(panel), 0xA4u);
         }),
         cancel_step()});
    EXPECT_EQ(run.result, 0);
}

TEST(PanelPolling, NextTickComesAFullIntervalAfterTheLastOneEnded)
{
    // Long enough to tell the two ways of timing apart: ticks at a fixed 100 ms would lie about
    // 100 ms apart, far below the 165000 microseconds required below.
    const int delay_ms = 80;
    const size_t ticks = 6;
    ASSERT_TRUE(sim_start(boards(1, "delay_ms=" + std::to_string(delay_ms)).c_str()));
    const PanelRun run = run_panel({connect_step(1), transfer_step(1),
                                    [ticks](HWND) { return output_count() >= 1 + ticks; },
                                    cancel_step()});
    EXPECT_EQ(run.result, 0);
    const std::vector<SimEvent> outputs = sim_outputs(0);
    // There may be more reports than asked for, since ticks can still arrive before Cancel, so
    // this is a lower bound. The 1 is the configuration read.
    ASSERT_GE(outputs.size(), 1 + ticks);
    // The reply leaves delay_ms after the report; the timer starts again after it.
    const int64_t least_gap_us = (delay_ms + 100 - 15) * 1000;
    // Starts at 2 because report 0 is the configuration read and report 1 the first tick. The gap
    // between those two depends on when Send/Receive was clicked, not on the timer.
    for (size_t i = 2; i < outputs.size(); ++i) {
        EXPECT_EQ(command_of(outputs[i]), port_io(0xFF, 0x0F));
        EXPECT_GE(outputs[i].time_us - outputs[i - 1].time_us, least_gap_us) << "tick " << i;
    }
}

TEST(PanelPolling, StopKeepsTheOutputsForTheNextSendReceive)
{
    ASSERT_TRUE(sim_start(
        boards(1, "j1dir=0xFF j2dir=0x0F j1_drive=0xFF j1_level=0xFF j2_drive=0x0F j2_level=0x0F")
            .c_str()));
    // Two separate steps need the same number. Both lambdas copy the pointer, so what the first
    // one stores is there when the second one reads it.
    auto count_at_stop = std::make_shared<size_t>(0);
    const PanelRun run = run_panel(
        {connect_step(1), transfer_step(1), once(send_tick), once([count_at_stop](HWND panel) {
             // Both clicks come after the last tick before Stop, so their bits have not been sent
             // yet. They must outlast the stop: 0xFF without bit 1 is 0xFD, and 0x0F without bit 2
             // is 0x0B.
             click(panel, IDC_CHK_J1_IO1);
             click(panel, IDC_CHK_J2_IO2);
             click(panel, IDC_TRANSFER_STOP);
             expect_panel_state(panel, PanelState::Connected, 1);
             *count_at_stop = output_count();
         }),
         pause(400), once([count_at_stop](HWND panel) {
             // The pause of 400 ms spans several timer intervals, so a timer left running would
             // have added reports by now.
             EXPECT_EQ(output_count(), *count_at_stop) << "ticks went on after Stop";
             EXPECT_EQ(sim_open_handles(0), 1) << "Stop closed the connection";
             click(panel, IDC_TRANSFER);
             expect_panel_state(panel, PanelState::Polling, 1);
             send_tick(panel);
             EXPECT_EQ(last_command(), port_io(0xFD, 0x0B));
         }),
         cancel_step()});
    EXPECT_EQ(run.result, 0);
}

// ---- Disconnect ----

TEST(PanelDisconnect, FromConnectedClosesAndKeepsTheBoardChoice)
{
    // Two boards with the second one chosen, so a return to the default choice would show as mask
    // 0x1 instead of 0x2.
    ASSERT_TRUE(sim_start(boards(2).c_str()));
    const PanelRun run = run_panel({once([](HWND panel) { click(panel, IDC_RAD_BOARD1); }),
                                    connect_step(2), once([](HWND panel) {
                                        click(panel, IDC_DISCONNECT);
                                        expect_panel_state(panel, PanelState::Disconnected, 2);
                                        EXPECT_EQ(sim_open_handles(1), 0);
                                        EXPECT_EQ(board_marks(panel), 0x2u);
                                    }),
                                    cancel_step()});
    EXPECT_EQ(run.result, 0);
}

TEST(PanelDisconnect, FromPollingStopsTheTicks)
{
    ASSERT_TRUE(sim_start(boards(1).c_str()));
    auto count_at_disconnect = std::make_shared<size_t>(0);
    // Waits for three reports, the configuration read and two ticks. No send_tick is used, so the
    // panel's own timer is known to run before Disconnect has to stop it.
    const PanelRun run = run_panel(
        {connect_step(1), transfer_step(1), [](HWND) { return output_count() >= 3; },
         once([count_at_disconnect](HWND panel) {
             click(panel, IDC_DISCONNECT);
             expect_panel_state(panel, PanelState::Disconnected, 1);
             EXPECT_EQ(sim_open_handles(0), 0);
             *count_at_disconnect = output_count();
         }),
         pause(400), once([count_at_disconnect](HWND) {
             EXPECT_EQ(output_count(), *count_at_disconnect) << "ticks went on after Disconnect";
         }),
         cancel_step()});
    EXPECT_EQ(run.result, 0);
}

// Setup has already closed the connection, so here Disconnect has nothing left to close and only
// brings the panel back to its first state.
TEST(PanelDisconnect, FromAwaitingReplug)
{
    ASSERT_TRUE(sim_start(boards(1).c_str()));
    const PanelRun run = run_panel({connect_step(1), once([](HWND panel) { click(panel, IDC_SETUP); }),
                                    once([](HWND panel) {
                                        click(panel, IDC_DISCONNECT);
                                        expect_panel_state(panel, PanelState::Disconnected, 1);
                                        EXPECT_EQ(sim_open_handles(0), 0);
                                    }),
                                    cancel_step()});
    EXPECT_EQ(run.result, 0);
}

TEST(PanelDisconnect, ReconnectStartsTheOutputsAgainAndRereadsTheConfiguration)
{
    ASSERT_TRUE(sim_start(
        boards(1, "j1dir=0xFF j2dir=0x0F j1_drive=0xFF j1_level=0xC3 j2_drive=0x0F j2_level=0x0F")
            .c_str()));
    const PanelRun run = run_panel(
        {connect_step(1), transfer_step(1), once(send_tick), once([](HWND panel) {
             click(panel, IDC_CHK_J1_IO0);
             send_tick(panel);
             // The cleared bit is sent once before Disconnect. Otherwise the 0xFF at the end would
             // not show that the outputs were reset.
             EXPECT_EQ(last_command(), port_io(0xFE, 0x0F));
             click(panel, IDC_DISCONNECT);
             sim_set(0, "j1dir=0x3C");   // what the board now reports, without a replug
         }),
         connect_step(1), once([](HWND panel) {
             EXPECT_EQ(last_command(), command({CMD_READ_CONFIG}));
             // 0x3C can only come from a new read, as the first Connect had read 0xFF.
             EXPECT_EQ(j1_directions(panel), 0x3Cu);
             EXPECT_EQ(j1_states(panel), 0xC3u) << "the state rows keep the last tick's marks";
             click(panel, IDC_TRANSFER);
             send_tick(panel);
             // Unlike Stop, Disconnect followed by Connect forgets the clicked outputs: bit 0 is
             // set again, 0xFF instead of 0xFE.
             EXPECT_EQ(command_of(sim_outputs(0).back()), port_io(0xFF, 0x0F));
         }),
         cancel_step()});
    EXPECT_EQ(run.result, 0);
}

// ---- Configuration bits ----

TEST(PanelConfiguration, EachBoxSetsItsBitAndTheLinesFollowAtOnce)
{
    // The upper half of the J2 byte has no boxes. It starts at 0xF0 and must stay F through every
    // click below.
    ASSERT_TRUE(sim_start(boards(1, "j1dir=0x00 j2dir=0xF0 pullup=0x00").c_str()));
    // The rows build on each other. J1 goes 0x01, 0x11, 0x31 and, when box 0 is clicked again,
    // 0x30; J2 goes 0xF0, 0xF8, 0xF9. The pull-up box is clicked three times and ends off.
    const struct {
        int id;
        const wchar_t *j2_line;
        const wchar_t *j1_line;
    } clicks[] = {
        {IDC_CHK_J1_DIR0, L"J2IO設定:0xf0(11110000) プルアップ:有", L"J1IO設定:0x01(00000001)"},
        {IDC_CHK_J1_DIR4, L"J2IO設定:0xf0(11110000) プルアップ:有", L"J1IO設定:0x11(00010001)"},
        {IDC_CHK_J1_DIR5, L"J2IO設定:0xf0(11110000) プルアップ:有", L"J1IO設定:0x31(00110001)"},
        {IDC_CHK_J2_DIR3, L"J2IO設定:0xf8(11111000) プルアップ:有", L"J1IO設定:0x31(00110001)"},
        {IDC_CHK_J2_DIR0, L"J2IO設定:0xf9(11111001) プルアップ:有", L"J1IO設定:0x31(00110001)"},
        {IDC_CHK_PULLUP, L"J2IO設定:0xf9(11111001) プルアップ:無", L"J1IO設定:0x31(00110001)"},
        {IDC_CHK_J1_DIR0, L"J2IO設定:0xf9(11111001) プルアップ:無", L"J1IO設定:0x30(00110000)"},
        {IDC_CHK_PULLUP, L"J2IO設定:0xf9(11111001) プルアップ:有", L"J1IO設定:0x30(00110000)"},
        {IDC_CHK_PULLUP, L"J2IO設定:0xf9(11111001) プルアップ:無", L"J1IO設定:0x30(00110000)"},
    };
    std::vector<Step> steps = {connect_step(1)};
    for (const auto &c : clicks)
        steps.push_back(once([c](HWND panel) {
            SCOPED_TRACE(testing::Message() << "click on " << c.id);
            click(panel, c.id);
            // Both lines are checked after each click, so a click that spills over into the other
            // port's value is noticed too.
            EXPECT_EQ(control_text(panel, IDC_TXT_J2_CONFIG), c.j2_line);
            EXPECT_EQ(control_text(panel, IDC_TXT_J1_CONFIG), c.j1_line);
            expect_panel_state(panel, PanelState::Connected, 1);
        }));
    steps.push_back(once([](HWND panel) {
        // Taken just before Setup: exactly one more report makes sure that the last command is the
        // write and not something older.
        const size_t before = output_count();
        click(panel, IDC_SETUP);
        ASSERT_EQ(output_count(), before + 1);
        // Pull-ups off after the last click: stored as exactly 1.
        EXPECT_EQ(last_command(), write_config(0x01, 0x30, 0xF9));
    }));
    steps.push_back(cancel_step());
    const PanelRun run = run_panel(steps);
    EXPECT_EQ(run.result, 0);
}

TEST(PanelConfiguration, PullUpOnIsStoredAsZero)
{
    // The byte 0x03 has a second bit set besides bit 0. Clicking the pull-ups on must store a
    // plain 0x00, not 0x02, whereas an untouched byte goes back as it was read.
    ASSERT_TRUE(sim_start(boards(1, "j1dir=0x12 j2dir=0x03 pullup=0x03").c_str()));
    const PanelRun run = run_panel(
        {connect_step(1), once([](HWND panel) {
             EXPECT_FALSE(is_checked(panel, IDC_CHK_PULLUP)) << "bit 0 set means pull-ups off";
             EXPECT_EQ(control_text(panel, IDC_TXT_J2_CONFIG), L"J2IO設定:0x03(00000011) プルアップ:無");
             click(panel, IDC_CHK_PULLUP);
             EXPECT_EQ(control_text(panel, IDC_TXT_J2_CONFIG), L"J2IO設定:0x03(00000011) プルアップ:有");
             click(panel, IDC_SETUP);
             EXPECT_EQ(last_command(), write_config(0x00, 0x12, 0x03));
         }),
         cancel_step()});
    EXPECT_EQ(run.result, 0);
}

// ---- Commands that change nothing, and Cancel ----

// Enable state, marks and texts of every control, to tell that nothing changed.
std::wstring panel_snapshot(HWND panel)
{
    std::wstring snapshot;
    // Goes through the child windows in their stacking order. Each entry ends with a bar, so
    // neighbouring texts cannot run together and look the same.
    for (HWND c = GetWindow(panel, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        // Texts longer than 127 characters are cut off, so a change beyond that point would go
        // unseen.
        wchar_t text[128] = L"";
        GetWindowTextW(c, text, 128);
        // BM_GETCHECK is sent to every control, labels included; those that hold no mark simply
        // contribute the same number both times.
        snapshot += std::to_wstring(GetDlgCtrlID(c)) + (IsWindowEnabled(c) ? L"+" : L"-") +
                    std::to_wstring(SendMessageW(c, BM_GETCHECK, 0, 0)) + text + L"|";
    }
    return snapshot;
}

TEST(PanelCommands, IdOkAndUnknownIdentifiersReturnFalseAndChangeNothing)
{
    ASSERT_TRUE(sim_start(boards(2).c_str()));
    // Contains real controls as well as plain numbers. The radio buttons belong here because the
    // panel procedure does not handle their clicks.
    const int ignored[] = {IDOK, 0, IDC_GRP_J2_CONFIG, IDC_TXT_J2_HINT, IDC_TXT_J1_HINT,
                           IDC_GRP_BOARD, IDC_TXT_J2_CONFIG, IDC_TXT_J1_VALUES, IDC_RAD_BOARD0,
                           IDC_RAD_BOARD3, 109, 118, 119, 124, 130, 136, 209, 218, 219, 224, 999};
    const PanelRun run = run_panel(
        {connect_step(2), once([&ignored](HWND panel) {
             const std::wstring before = panel_snapshot(panel);
             const size_t outputs = output_count();
             for (int id : ignored) {
                 // Calls the procedure directly, past the dialog manager, so its own return value
                 // can be seen. No control is really clicked, so a mark that changes must come
                 // from the procedure.
                 EXPECT_EQ(panel_proc(panel, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0), FALSE)
                     << "identifier " << id;
             }
             EXPECT_EQ(panel_snapshot(panel), before);
             EXPECT_EQ(output_count(), outputs);
             EXPECT_EQ(sim_open_handles(0), 1);
             // Other messages are left to the dialog manager.
             EXPECT_EQ(panel_proc(panel, WM_NULL, 0, 0), FALSE);
             EXPECT_EQ(panel_proc(panel, WM_USER, 0, 0), FALSE);
         }),
         once([](HWND panel) {
             // A handled command returns TRUE whatever the notification code says.
             EXPECT_EQ(panel_proc(panel, WM_COMMAND, MAKEWPARAM(IDC_CHK_PULLUP, 0x1234), 0), TRUE);
             // Starts polling, which makes the timer message that follows one of a running timer.
             EXPECT_EQ(panel_proc(panel, WM_COMMAND, MAKEWPARAM(IDC_TRANSFER, 0), 0), TRUE);
             EXPECT_EQ(panel_proc(panel, WM_TIMER, POLL_TIMER_ID, 0), TRUE);
             expect_panel_state(panel, PanelState::Polling, 2);
         }),
         once([](HWND panel) {
             // Returns FALSE like an unknown command and yet ends the panel, as the result 0
             // shows. It takes the place of cancel_step.
             EXPECT_EQ(panel_proc(panel, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0), FALSE);
         })});
    EXPECT_EQ(run.result, 0);
}

TEST(PanelCommands, CancelWhilePollingEndsWithZeroAndLeavesTheConnectionToExit)
{
    ASSERT_TRUE(sim_start(boards(1).c_str()));
    const PanelRun run = run_panel({connect_step(1), transfer_step(1),
                                    [](HWND) { return output_count() >= 2; }, cancel_step()});
    EXPECT_EQ(run.result, 0);
    const size_t at_end = output_count();
    // Leaves time for several intervals after the window is gone, so a tick that outlived the
    // panel would be counted.
    Sleep(400);
    EXPECT_EQ(output_count(), at_end) << "ticks after the panel ended";
    // One handle is still open after the panel has ended with 0; Cancel differs in this from
    // Disconnect.
    EXPECT_EQ(sim_open_handles(0), 1) << "the panel closed the connection itself";
}

// ---- The keyboard after a transition disables the clicked button ----

// Clicks `id` after `before`, expects the focus on `focus_id`, then presses Escape.
void check_escape_after(std::vector<Step> before, int id, int focus_id)
{
    ASSERT_TRUE(sim_start(boards(1).c_str()));
    // The list was passed by value, so the final step can be added without touching the caller's
    // steps. No cancel_step follows: Escape alone has to close the panel.
    before.push_back(once([id, focus_id](HWND panel) {
        click(panel, id);
        // Another program's window can take the activation while Setup's message box runs its
        // loop; the user would click the panel's title bar, and the panel's saved focus returns.
        if (GetActiveWindow() != panel)
            SetActiveWindow(panel);
        // A disabled button gets no keyboard input. If the focus stayed on the button just
        // clicked, Escape would be lost, so the transition has to move the focus to a button that
        // is enabled.
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(panel, id)));
        EXPECT_EQ(focused_id(panel), focus_id) << "focus after the click on " << id;
        press_escape(panel);
    }));
    // The limit keeps a panel that ignores Escape from blocking the test; such a run shows in
    // timed_out.
    const PanelRun run = run_panel(before, 10000);
    EXPECT_EQ(run.result, 0);
    EXPECT_FALSE(run.timed_out) << "Escape did not close the panel";
}

// Only clicks, without the state check of connect_step, because the keyboard tests use it merely
// to get to their starting state.
Step click_step(int id)
{
    return once([id](HWND panel) { click(panel, id); });
}

TEST(PanelKeyboard, EscapeAfterConnect)
{
    check_escape_after({}, IDC_CONNECT, IDC_TRANSFER);
}

TEST(PanelKeyboard, EscapeAfterSetup)
{
    // After Setup the only way on is to connect again, so the focus goes to Connect. After Connect
    // itself it goes to Send/Receive.
    check_escape_after({click_step(IDC_CONNECT)}, IDC_SETUP, IDC_CONNECT);
}

TEST(PanelKeyboard, EscapeAfterSendReceive)
{
    check_escape_after({click_step(IDC_CONNECT)}, IDC_TRANSFER, IDC_TRANSFER_STOP);
}

TEST(PanelKeyboard, EscapeAfterStop)
{
    // Stop and Send/Receive hand the focus to each other, so the user can switch between them with
    // the keyboard alone.
    check_escape_after({click_step(IDC_CONNECT), click_step(IDC_TRANSFER)}, IDC_TRANSFER_STOP,
                       IDC_TRANSFER);
}

TEST(PanelKeyboard, EscapeAfterDisconnect)
{
    check_escape_after({click_step(IDC_CONNECT)}, IDC_DISCONNECT, IDC_CONNECT);
}

}  // namespace
