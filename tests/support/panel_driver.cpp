#include "panel_driver.h"

#include <gtest/gtest.h>

#include <memory>

#include "panel_proc.h"

namespace {

constexpr UINT BEAT_MS = 20;
constexpr int MSGBOX_TEXT_ID = 0xFFFF;

struct Driver {
    const std::vector<Step> *steps;
    size_t next;
    bool in_step;
    HWND panel;
    DWORD started;
    DWORD timeout_ms;
    bool timed_out;
    PanelRun *run;
    HHOOK hook;
};
Driver driver;

bool has_class(HWND window, const wchar_t *name)
{
    wchar_t class_name[64] = L"";
    GetClassNameW(window, class_name, 64);
    return lstrcmpiW(class_name, name) == 0;
}

std::wstring window_text(HWND window)
{
    wchar_t text[512] = L"";
    GetWindowTextW(window, text, 512);
    return text;
}

// Reads a message box as the user sees it.
MessageBoxSeen read_box(HWND box)
{
    HWND owner = GetWindow(box, GW_OWNER);
    MessageBoxSeen seen = {L"", window_text(box), owner, window_text(owner), 0, false, false};
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        // The box itself may not show yet when it is activated: ask each child's own style.
        const LONG style = GetWindowLongW(child, GWL_STYLE);
        if (!(style & WS_VISIBLE))
            continue;
        if (has_class(child, L"Button")) {
            ++seen.buttons;
            seen.ok_button = seen.buttons == 1 && GetDlgCtrlID(child) == IDOK;
        } else if (has_class(child, L"Static")) {
            // Wine keeps an empty icon control in every box; only one that holds an icon shows.
            if ((style & SS_TYPEMASK) == SS_ICON)
                seen.icon = seen.icon || SendMessageW(child, STM_GETICON, 0, 0) != 0;
            else if (GetDlgCtrlID(child) == MSGBOX_TEXT_ID)
                seen.text = window_text(child);
        }
    }
    return seen;
}

LRESULT CALLBACK watch_boxes(int code, WPARAM wparam, LPARAM lparam)
{
    if (code == HCBT_ACTIVATE) {
        HWND window = reinterpret_cast<HWND>(wparam);
        // Message boxes are owned dialogs; the panel has no owner.
        if (has_class(window, L"#32770") && GetWindow(window, GW_OWNER)) {
            driver.run->boxes.push_back(read_box(window));
            PostMessageW(window, WM_COMMAND, IDOK, 0);
        }
    }
    return CallNextHookEx(driver.hook, code, wparam, lparam);
}

BOOL CALLBACK find_panel(HWND window, LPARAM)
{
    if (has_class(window, L"#32770") && !GetWindow(window, GW_OWNER)) {
        driver.panel = window;
        return FALSE;
    }
    return TRUE;
}

void CALLBACK beat(HWND, UINT, UINT_PTR, DWORD)
{
    if (driver.in_step)
        return;
    if (!driver.panel)
        EnumThreadWindows(GetCurrentThreadId(), find_panel, 0);
    if (!driver.panel)
        return;
    if (GetTickCount() - driver.started > driver.timeout_ms) {
        driver.timed_out = true;
        EndDialog(driver.panel, TIMED_OUT_RESULT);
        return;
    }
    if (driver.next >= driver.steps->size())
        return;
    driver.in_step = true;
    const bool done = (*driver.steps)[driver.next](driver.panel);
    driver.in_step = false;
    if (done) {
        ++driver.run->steps_run;
        ++driver.next;
    }
}

}  // namespace

PanelRun run_panel(const std::vector<Step> &steps, DWORD timeout_ms)
{
    PanelRun run = {0, false, 0, {}};
    driver = Driver{&steps, 0, false, nullptr, GetTickCount(), timeout_ms, false, &run, nullptr};
    driver.hook = SetWindowsHookExW(WH_CBT, watch_boxes, nullptr, GetCurrentThreadId());
    const UINT_PTR timer = SetTimer(nullptr, 0, BEAT_MS, beat);
    run.result = DialogBoxParamW(GetModuleHandleW(nullptr), L"PIC_DLG", nullptr, panel_proc, 0);
    KillTimer(nullptr, timer);
    UnhookWindowsHookEx(driver.hook);
    run.timed_out = driver.timed_out;
    EXPECT_FALSE(run.timed_out) << "the panel was still open after " << timeout_ms
                                << " ms, at step " << driver.next;
    return run;
}

namespace {

struct Governed {
    int first, last;
};
const Governed DIRECTION_ROWS[] = {{IDC_CHK_J2_DIR0, IDC_CHK_J2_DIR3},
                                   {IDC_CHK_J1_DIR0, IDC_CHK_J1_DIR7},
                                   {IDC_CHK_PULLUP, IDC_CHK_PULLUP}};
const Governed STATE_ROWS[] = {{IDC_CHK_J2_IO0, IDC_CHK_J2_IO3}, {IDC_CHK_J1_IO0, IDC_CHK_J1_IO7}};

const char *state_name(PanelState state)
{
    switch (state) {
    case PanelState::Disconnected: return "Disconnected";
    case PanelState::Connected: return "Connected";
    case PanelState::Polling: return "Polling";
    case PanelState::AwaitingReplug: return "AwaitingReplug";
    }
    return "?";
}

void expect_enabled(HWND panel, int id, bool enabled)
{
    EXPECT_EQ(IsWindowEnabled(GetDlgItem(panel, id)) != FALSE, enabled)
        << "control " << id << (enabled ? " should be enabled" : " should be disabled");
}

}  // namespace

void expect_panel_state(HWND panel, PanelState state, int board_count)
{
    SCOPED_TRACE(state_name(state));
    const bool connected = state == PanelState::Connected;
    const bool polling = state == PanelState::Polling;
    const bool disconnected = state == PanelState::Disconnected;
    const bool replug = state == PanelState::AwaitingReplug;
    for (const Governed &run : DIRECTION_ROWS)
        for (int id = run.first; id <= run.last; ++id)
            expect_enabled(panel, id, connected);
    for (const Governed &run : STATE_ROWS)
        for (int id = run.first; id <= run.last; ++id)
            expect_enabled(panel, id, polling);
    expect_enabled(panel, IDC_CONNECT, disconnected || replug);
    expect_enabled(panel, IDC_SETUP, connected);
    expect_enabled(panel, IDC_TRANSFER, connected);
    expect_enabled(panel, IDC_TRANSFER_STOP, polling);
    expect_enabled(panel, IDC_DISCONNECT, connected || polling || replug);
    for (int n = 0; n < 4; ++n)
        expect_enabled(panel, IDC_RAD_BOARD0 + n, disconnected && n < board_count);
}

void click(HWND panel, int id)
{
    HWND control = GetDlgItem(panel, id);
    ASSERT_NE(control, nullptr) << "no control " << id;
    ASSERT_TRUE(IsWindowEnabled(control)) << "a user can't click the disabled control " << id;
    SendMessageW(control, BM_CLICK, 0, 0);
}

void press_escape(HWND panel)
{
    // The key as the keyboard delivers it: to the focus window, or with no focus to the active
    // window as a system key, which the dialog manager does not turn into Cancel. It goes
    // through the modal loop's own handling at once, so that no other program's window can
    // take the activation in between (on one X display without a window manager they do).
    HWND focus = GetFocus();
    MSG key = {};
    key.hwnd = focus ? focus : GetActiveWindow();
    key.message = focus ? WM_KEYDOWN : WM_SYSKEYDOWN;
    key.wParam = VK_ESCAPE;
    key.lParam = 1;   // repeat count 1
    key.time = GetTickCount();
    if (!IsDialogMessageW(panel, &key)) {
        TranslateMessage(&key);
        DispatchMessageW(&key);
    }
}

void send_tick(HWND panel)
{
    SendMessageW(panel, WM_TIMER, POLL_TIMER_ID, 0);
}

bool is_checked(HWND panel, int id)
{
    return SendMessageW(GetDlgItem(panel, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

std::wstring control_text(HWND panel, int id)
{
    wchar_t text[256] = L"";
    GetDlgItemTextW(panel, id, text, 256);
    return text;
}

unsigned row_marks(HWND panel, int first, int last)
{
    unsigned marks = 0;
    for (int id = last; id >= first; --id)
        marks = (marks << 1) | (is_checked(panel, id) ? 1u : 0u);
    return marks;
}

int focused_id(HWND panel)
{
    HWND focus = GetFocus();
    return focus && IsChild(panel, focus) ? GetDlgCtrlID(focus) : 0;
}

Step pause(DWORD ms)
{
    auto until = std::make_shared<DWORD>(0);
    return [until, ms](HWND) {
        if (*until == 0)
            *until = GetTickCount() + ms;
        return static_cast<LONG>(GetTickCount() - *until) >= 0;
    };
}

Step once(std::function<void(HWND)> body)
{
    return [body](HWND panel) {
        body(panel);
        return true;
    };
}
