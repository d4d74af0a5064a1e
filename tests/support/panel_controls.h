// What a user does on the panel and what it shows: clicks, keys and ticks, texts, marks,
// enabling, message boxes. Reading works on the panel of this process and on that of a child
// program alike; the keys go to a panel of this thread.
#pragma once

#include <windows.h>

#include <string>

#include "panel_ids.h"

// The text control of every message box.
constexpr int MESSAGE_BOX_TEXT_ID = 0xFFFF;

// A message box as the user sees it.
struct MessageBoxSeen {
    std::wstring text;
    std::wstring caption;
    HWND owner;
    std::wstring owner_caption;   // read while the box shows
    int buttons;        // visible push buttons
    bool ok_button;     // the one visible button is IDOK
    bool icon;          // a visible icon
};

bool is_dialog(HWND window);
// A dialog that holds a message box's text control; the panel holds none.
bool is_message_box(HWND window);
MessageBoxSeen read_message_box(HWND box);

// Clicks a control as the user would (BM_CLICK: focus and command). A missing or disabled
// control can't be clicked: the test fails, nothing is sent, and the answer is false.
bool click(HWND panel, int id);
// The Escape key, handled at once by the panel of this thread.
void press_escape(HWND panel);
// One polling tick as the timer would deliver it, handled at once.
void send_tick(HWND panel);

bool is_checked(HWND panel, int id);
bool is_enabled(HWND panel, int id);
std::wstring control_text(HWND window, int id);
// A window's own text: the caption of a dialog.
std::wstring window_text(HWND window);
// Check marks of first..last as bits, first as bit 0.
unsigned row_marks(HWND panel, int first, int last);
// Identifier of the focused control of the panel, or 0.
int focused_id(HWND panel);

// The panel's four states, as the enabled controls show them.
enum class PanelState { Disconnected, Connected, Polling, AwaitingReplug };

// Checks the enable state of every governed control; board_count decides the radio buttons.
void expect_panel_state(HWND panel, PanelState state, int board_count);
