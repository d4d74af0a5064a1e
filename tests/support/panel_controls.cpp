#include "panel_controls.h"

#include <gtest/gtest.h>

#include "panel_proc.h"

namespace {

bool has_class(HWND window, const wchar_t *name)
{
    wchar_t class_name[64] = L"";
    GetClassNameW(window, class_name, 64);
    return lstrcmpiW(class_name, name) == 0;
}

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

bool is_dialog(HWND window)
{
    return has_class(window, L"#32770");
}

bool is_message_box(HWND window)
{
    return is_dialog(window) && GetDlgItem(window, MESSAGE_BOX_TEXT_ID) != nullptr;
}

MessageBoxSeen read_message_box(HWND box)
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
            else if (GetDlgCtrlID(child) == MESSAGE_BOX_TEXT_ID)
                seen.text = window_text(child);
        }
    }
    return seen;
}

bool click(HWND panel, int id)
{
    HWND control = GetDlgItem(panel, id);
    if (!control) {
        ADD_FAILURE() << "no control " << id;
        return false;
    }
    if (!IsWindowEnabled(control)) {
        ADD_FAILURE() << "a user can't click the disabled control " << id;
        return false;
    }
    SendMessageW(control, BM_CLICK, 0, 0);
    return true;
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

bool is_enabled(HWND panel, int id)
{
    return IsWindowEnabled(GetDlgItem(panel, id)) != FALSE;
}

std::wstring control_text(HWND window, int id)
{
    HWND control = GetDlgItem(window, id);
    return control ? window_text(control) : std::wstring();
}

std::wstring window_text(HWND window)
{
    wchar_t text[512] = L"";
    GetWindowTextW(window, text, 512);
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
