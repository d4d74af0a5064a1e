#include "panel_proc.h"

#include "board_commands.h"
#include "board_connection.h"
#include "board_discovery.h"
#include "control_windows.h"
#include "panel_ids.h"
#include "panel_state.h"
#include "status_lines.h"

PortState port_state;
static int32_t board_count;

constexpr int BOARD_CHOICES = 4;
constexpr int RESULT_CLOSED = 0;
constexpr int RESULT_CONNECT_FAILED = 1;
constexpr uint32_t J1_ALL_LINES = 0xFF;
constexpr uint32_t J2_ALL_LINES = 0x0F;
constexpr uint32_t PULLUP_ON = 0;
constexpr uint32_t PULLUP_OFF = 1;

static const wchar_t NO_BOARD_TEXT[] = L"I/Oボードが接続されていません";
static const wchar_t CONNECT_FAILED_TEXT[] = L"I/Oボードとの接続ができませんでした。";
static const wchar_t REPLUG_TEXT[] = L"I/OボードのUSBポートを抜き差ししてください。";
static const wchar_t ERROR_CAPTION[] = L"エラー";
static const wchar_t MESSAGE_CAPTION[] = L"メッセージ";

// Enables or disables one control.
static void enable(HWND panel, int id, bool on)
{
    EnableWindow(control_window(panel, id), on);
}

// Enables or disables a consecutive run of controls, lowest identifier first.
static void enable_run(HWND panel, int first, int last, bool on)
{
    for (int id = first; id <= last; ++id)
        enable(panel, id, on);
}

// Sets or clears the mark of one check box or radio button.
static void set_check(HWND panel, int id, bool checked)
{
    SendMessageW(control_window(panel, id), BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

// True when the control carries a check mark.
static bool is_checked(HWND panel, int id)
{
    return SendMessageW(control_window(panel, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// Sets or clears one bit of a PortState field.
static void set_bit(uint32_t &field, int bit, bool on)
{
    if (on)
        field |= 1u << bit;
    else
        field &= ~(1u << bit);
}

// Shows one of the panel's message boxes: one OK button, no icon.
static void show_message(HWND panel, const wchar_t *text, const wchar_t *caption)
{
    MessageBoxW(panel, text, caption, MB_OK);
}

// Marks first..last from the bits of value, bit 0 on first. A box that shows its bit already
// is left alone, so that a tick with steady inputs repaints nothing.
static void set_check_row(HWND panel, uint32_t value, int first, int last)
{
    for (int id = first; id <= last; ++id) {
        const bool bit = value & 1;
        if (is_checked(panel, id) != bit)
            set_check(panel, id, bit);
        value >>= 1;
    }
}

// Switches the direction rows and the pull-up box together.
static void enable_config_controls(HWND panel, bool on)
{
    enable_run(panel, IDC_CHK_J2_DIR0, IDC_CHK_J2_DIR3, on);
    enable_run(panel, IDC_CHK_J1_DIR0, IDC_CHK_J1_DIR7, on);
    enable(panel, IDC_CHK_PULLUP, on);
}

// Switches both state rows together.
static void enable_state_controls(HWND panel, bool on)
{
    enable_run(panel, IDC_CHK_J2_IO0, IDC_CHK_J2_IO3, on);
    enable_run(panel, IDC_CHK_J1_IO0, IDC_CHK_J1_IO7, on);
}

// Offers one radio button per board found, at most four.
static void enable_board_choice(HWND panel)
{
    for (int n = 0; n < BOARD_CHOICES; ++n)
        enable(panel, IDC_RAD_BOARD0 + n, n < board_count);
}

// A click gives a button the focus, and a transition may then disable that very button; a
// disabled control can't take keys, so the focus goes on to the next step's button.
static void keep_focus_usable(HWND panel, HWND focused, int next_id)
{
    if (focused && IsChild(panel, focused) && !IsWindowEnabled(focused))
        SendMessageW(panel, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control_window(panel, next_id)),
                     TRUE);
}

// Start-up: discovery once, then the Disconnected state, or the end when no board is there.
static BOOL on_init(HWND panel, DeviceList &boards)
{
    forget_control_windows();
    board_count = static_cast<int32_t>(find_boards(boards));
    if (board_count == 0) {
        show_message(panel, NO_BOARD_TEXT, ERROR_CAPTION);
        EndDialog(panel, RESULT_CLOSED);
        return TRUE;
    }
    enable_config_controls(panel, false);
    enable_state_controls(panel, false);
    enable_board_choice(panel);
    enable(panel, IDC_SETUP, false);
    enable(panel, IDC_TRANSFER, false);
    enable(panel, IDC_TRANSFER_STOP, false);
    enable(panel, IDC_DISCONNECT, false);
    set_check(panel, IDC_RAD_BOARD0, true);
    return TRUE;
}

// The node of the checked board radio button; the fourth node is taken unread once the first
// three buttons are passed. Null when the list ends first.
static const DeviceNode *chosen_board(HWND panel, const DeviceList &boards)
{
    int id = IDC_RAD_BOARD0;
    for (const DeviceNode *node = boards.head; node; node = node->next, ++id) {
        if (id == IDC_RAD_BOARD3 || is_checked(panel, id))
            return node;
    }
    return nullptr;
}

// Connect: open the chosen board, load its configuration and offer it for editing.
static BOOL on_connect(HWND panel, BoardConnection &connection, const DeviceList &boards)
{
    const DeviceNode *node = chosen_board(panel, boards);
    if (!node || !open_connection(connection, node->path)) {
        show_message(panel, CONNECT_FAILED_TEXT, ERROR_CAPTION);
        EndDialog(panel, RESULT_CONNECT_FAILED);
        return TRUE;
    }
    read_config(connection, port_state.j1_direction, port_state.j2_direction, port_state.pullup);
    port_state.j1_output = J1_ALL_LINES;
    port_state.j2_output = J2_ALL_LINES;
    port_state.j1_input = J1_ALL_LINES;
    port_state.j2_input = J2_ALL_LINES;
    set_check_row(panel, port_state.j2_direction, IDC_CHK_J2_DIR0, IDC_CHK_J2_DIR3);
    set_check_row(panel, port_state.j1_direction, IDC_CHK_J1_DIR0, IDC_CHK_J1_DIR7);
    set_check(panel, IDC_CHK_PULLUP, (port_state.pullup & 1) == PULLUP_ON);

    HWND focused = GetFocus();
    enable_config_controls(panel, true);
    enable_state_controls(panel, false);
    enable(panel, IDC_CONNECT, false);
    enable(panel, IDC_SETUP, true);
    enable(panel, IDC_TRANSFER, true);
    enable(panel, IDC_DISCONNECT, true);
    enable_run(panel, IDC_RAD_BOARD0, IDC_RAD_BOARD3, false);
    keep_focus_usable(panel, focused, IDC_TRANSFER);

    show_config_lines(panel);
    return TRUE;
}

// Setup: write the edited configuration; the board takes it only after a replug.
static BOOL on_setup(HWND panel, BoardConnection &connection)
{
    HWND focused = GetFocus();
    enable_config_controls(panel, false);
    enable_state_controls(panel, false);
    enable(panel, IDC_CONNECT, true);
    enable(panel, IDC_TRANSFER, false);
    enable(panel, IDC_SETUP, false);
    enable(panel, IDC_TRANSFER_STOP, false);
    keep_focus_usable(panel, focused, IDC_CONNECT);

    write_config(connection, port_state.j1_direction, port_state.j2_direction, port_state.pullup);
    if (connection.handle)
        close_connection(connection);
    show_message(panel, REPLUG_TEXT, MESSAGE_CAPTION);
    return TRUE;
}

// Send/Receive: hand the state rows to the user and start polling.
static BOOL on_transfer(HWND panel)
{
    HWND focused = GetFocus();
    enable_config_controls(panel, false);
    enable_state_controls(panel, true);
    enable(panel, IDC_TRANSFER, false);
    enable(panel, IDC_SETUP, false);
    enable(panel, IDC_TRANSFER_STOP, true);
    enable(panel, IDC_DISCONNECT, true);
    keep_focus_usable(panel, focused, IDC_TRANSFER_STOP);

    SetTimer(panel, POLL_TIMER_ID, POLL_INTERVAL_MS, nullptr);
    return TRUE;
}

// Stop: end polling and go back to editing, on the same connection.
static BOOL on_transfer_stop(HWND panel)
{
    KillTimer(panel, POLL_TIMER_ID);

    HWND focused = GetFocus();
    enable_config_controls(panel, true);
    enable_state_controls(panel, false);
    enable(panel, IDC_SETUP, true);
    enable(panel, IDC_TRANSFER, true);
    enable(panel, IDC_TRANSFER_STOP, false);
    enable(panel, IDC_DISCONNECT, true);
    keep_focus_usable(panel, focused, IDC_TRANSFER);
    return TRUE;
}

// Disconnect: stop polling, let go of the board and offer the board choice again.
static BOOL on_disconnect(HWND panel, BoardConnection &connection)
{
    KillTimer(panel, POLL_TIMER_ID);
    if (connection.handle)
        close_connection(connection);

    HWND focused = GetFocus();
    enable_config_controls(panel, false);
    enable_state_controls(panel, false);
    enable(panel, IDC_CONNECT, true);
    enable(panel, IDC_SETUP, false);
    enable(panel, IDC_TRANSFER, false);
    enable(panel, IDC_TRANSFER_STOP, false);
    enable(panel, IDC_DISCONNECT, false);
    enable_board_choice(panel);
    keep_focus_usable(panel, focused, IDC_CONNECT);
    return TRUE;
}

// A direction box: its new mark is the line's direction bit (checked = input).
static BOOL on_direction_bit(HWND panel, int id)
{
    const bool checked = is_checked(panel, id);
    if (id >= IDC_CHK_J2_DIR0)
        set_bit(port_state.j2_direction, id - IDC_CHK_J2_DIR0, checked);
    else
        set_bit(port_state.j1_direction, id - IDC_CHK_J1_DIR0, checked);
    show_config_lines(panel);
    return TRUE;
}

// A state-row box clicked by the user: its new mark is the output bit for the next tick.
static BOOL on_output_bit(HWND panel, int id)
{
    const bool checked = is_checked(panel, id);
    if (id >= IDC_CHK_J2_IO0)
        set_bit(port_state.j2_output, id - IDC_CHK_J2_IO0, checked);
    else
        set_bit(port_state.j1_output, id - IDC_CHK_J1_IO0, checked);
    return TRUE;
}

// The pull-up box: checked means pull-ups on, stored as 0.
static BOOL on_pullup(HWND panel)
{
    port_state.pullup = is_checked(panel, IDC_CHK_PULLUP) ? PULLUP_ON : PULLUP_OFF;
    show_config_lines(panel);
    return TRUE;
}

// One polling tick: exchange, redraw, then restart the timer so the next tick comes a full
// interval after this one ends, however long the board took.
static BOOL on_tick(HWND panel, BoardConnection &connection)
{
    poll_ports(connection, port_state.j1_output, port_state.j2_output, port_state.j1_input,
               port_state.j2_input);
    show_value_lines(panel);
    set_check_row(panel, port_state.j1_input, IDC_CHK_J1_IO0, IDC_CHK_J1_IO7);
    set_check_row(panel, port_state.j2_input, IDC_CHK_J2_IO0, IDC_CHK_J2_IO3);
    SetTimer(panel, POLL_TIMER_ID, POLL_INTERVAL_MS, nullptr);
    return TRUE;
}

// Cancel, the close box or Escape: the timer ends with the window, the connection at exit.
static BOOL on_cancel(HWND panel)
{
    EndDialog(panel, RESULT_CLOSED);
    return FALSE;
}

// Dispatches a command by control identifier; FALSE for every identifier not handled.
static BOOL on_command(HWND panel, int id, BoardConnection &connection, const DeviceList &boards)
{
    if (id >= IDC_CHK_J1_IO0 && id <= IDC_CHK_J1_IO7)
        return on_output_bit(panel, id);
    if (id >= IDC_CHK_J2_IO0 && id <= IDC_CHK_J2_IO3)
        return on_output_bit(panel, id);
    if (id >= IDC_CHK_J1_DIR0 && id <= IDC_CHK_J1_DIR7)
        return on_direction_bit(panel, id);
    if (id >= IDC_CHK_J2_DIR0 && id <= IDC_CHK_J2_DIR3)
        return on_direction_bit(panel, id);
    switch (id) {
    case IDCANCEL: return on_cancel(panel);
    case IDC_CHK_PULLUP: return on_pullup(panel);
    case IDC_CONNECT: return on_connect(panel, connection, boards);
    case IDC_SETUP: return on_setup(panel, connection);
    case IDC_TRANSFER: return on_transfer(panel);
    case IDC_TRANSFER_STOP: return on_transfer_stop(panel);
    case IDC_DISCONNECT: return on_disconnect(panel, connection);
    }
    return FALSE;
}

INT_PTR CALLBACK panel_proc(HWND panel, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Declared in this order so that exit releases the list first, then the connection.
    static BoardConnection connection;
    static DeviceList boards;

    switch (message) {
    case WM_INITDIALOG: return on_init(panel, boards);
    case WM_COMMAND: return on_command(panel, LOWORD(wparam), connection, boards);
    case WM_TIMER: return on_tick(panel, connection);
    }
    return FALSE;
}
