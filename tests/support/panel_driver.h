// Runs the real panel (template PIC_DLG with panel_proc) as a modal dialog in the test process
// and drives it from inside its modal loop: a thread timer runs a list of steps, and a CBT hook
// reads and dismisses every message box.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "panel_ids.h"

struct MessageBoxSeen {
    std::wstring text;
    std::wstring caption;
    HWND owner;
    std::wstring owner_caption;   // read while the box shows
    int buttons;        // visible push buttons
    bool ok_button;     // the one visible button is IDOK
    bool icon;          // a visible icon
};

// A step runs on the panel; false means "not yet", and it is run again on the next beat.
using Step = std::function<bool(HWND panel)>;

struct PanelRun {
    INT_PTR result;
    bool timed_out;
    int steps_run;
    std::vector<MessageBoxSeen> boxes;
};

constexpr INT_PTR TIMED_OUT_RESULT = 0x7EEE;

PanelRun run_panel(const std::vector<Step> &steps, DWORD timeout_ms = 30000);

// The panel's four states, as the enabled controls show them.
enum class PanelState { Disconnected, Connected, Polling, AwaitingReplug };

// Checks the enable state of every governed control; board_count decides the radio buttons.
void expect_panel_state(HWND panel, PanelState state, int board_count);

// What a user does, as the panel sees it.
void click(HWND panel, int id);                       // BM_CLICK: focus and command, as a mouse click
void press_escape(HWND panel);                        // the Escape key, handled at once
void send_tick(HWND panel);                           // one polling tick, handled at once

bool is_checked(HWND panel, int id);
std::wstring control_text(HWND panel, int id);
// Check marks of first..last as bits, first as bit 0.
unsigned row_marks(HWND panel, int first, int last);
// Identifier of the focused control of the panel, or 0.
int focused_id(HWND panel);
// A step that lets the modal loop run for ms milliseconds.
Step pause(DWORD ms);
// A step that runs body once and is done.
Step once(std::function<void(HWND)> body);
