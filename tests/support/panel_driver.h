// Runs the real panel (template PIC_DLG with panel_proc) as a modal dialog in this process and
// drives it from inside its modal loop: a thread timer runs a list of steps, every message box
// is read and dismissed with OK, and every tick the panel handles is timed. A program that
// uses it links the panel's objects itself, so that the template is in its own image.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "panel_controls.h"

// A step runs on the panel; false means "not yet", and it is run again on the next beat.
using Step = std::function<bool(HWND panel)>;

struct PanelRun {
    INT_PTR result;
    bool timed_out;
    int steps_run;
    std::vector<MessageBoxSeen> boxes;
};

constexpr INT_PTR TIMED_OUT_RESULT = 0x7EEE;

// Shows the panel, runs steps in order once its modal loop runs, and returns when the panel
// has ended. If it waits more than timeout_ms in all, for steps that are not ready yet or for
// the panel to end after the last step, the panel is ended with TIMED_OUT_RESULT and the test
// fails. The time a step spends running does not count: a step may drive a long stretch of the
// panel's life itself, with pump_for and pump_until.
PanelRun run_panel(const std::vector<Step> &steps, DWORD timeout_ms = 30000);

// A step that lets the modal loop run for ms milliseconds.
Step pause(DWORD ms);
// A step that runs body once and is done.
Step once(std::function<void(HWND)> body);
// A step that ends the panel as Cancel, the close box or Escape would.
Step cancel_step();

// From inside a step: runs the messages of this thread (the panel's ticks and message boxes
// among them) for ms milliseconds, or until done() holds or timeout_ms passed; pump_until
// returns done().
void pump_for(int ms);
bool pump_until(const std::function<bool()> &done, int timeout_ms);

// Start and end of every WM_TIMER that the panel window handled since the run began or the
// last clear, in microseconds of now_us(). Room for 65,536 is made up front, so that timing a
// tick allocates nothing.
struct TickTimes {
    std::vector<int64_t> start_us, end_us;
};
const TickTimes &tick_times();
void clear_tick_times();
