// Runs the real panel (template PIC_DLG, procedure panel_proc) inside this process, or the
// kestrum program as a process of its own, and times the panel's ticks.
#pragma once

#include <windows.h>

#include "process_figures.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What a run of the panel ended with: DialogBoxParamW's result and every message box that
// was shown (caption, then text), each dismissed with OK.
struct PanelRun {
    INT_PTR result;
    std::vector<std::wstring> captions;
    std::vector<std::wstring> texts;
};

// Shows the panel from this exe's PIC_DLG with panel_proc, and once its modal loop runs calls
// script from inside it. The script drives the panel; if the panel is still open when the
// script returns, it is cancelled.
PanelRun run_panel(const std::function<void(HWND panel)> &script);
// Runs the messages of this thread (the panel's ticks among them) for ms milliseconds.
void pump_for(int ms);
// Runs messages until done() holds or timeout_ms passed; returns done().
bool pump_until(const std::function<bool()> &done, int timeout_ms);
// Clicks a control as the user would (BM_CLICK); false, and nothing sent, when it is disabled.
bool click(HWND panel, int id);
bool is_enabled(HWND panel, int id);
bool is_checked(HWND panel, int id);
std::wstring control_text(HWND window, int id);
// One polling tick as the timer would deliver it.
void send_tick(HWND panel);
// True when the panel answers a message within timeout_ms.
bool responds(HWND panel, int timeout_ms = 2000);

// Start and end of every WM_TIMER that the panel window handled since the last clear,
// in microseconds of now_us().
struct TickTimes {
    std::vector<int64_t> start_us, end_us;
};
const TickTimes &tick_times();
void clear_tick_times();

// A program beside this exe (in sim/).
std::wstring beside_this_exe(const wchar_t *name);
bool launch(const std::wstring &exe, PROCESS_INFORMATION &process);
// The visible, unowned dialog window of process pid, or null.
HWND find_panel_window(DWORD pid);
// A dialog window owned by owner (a message box), or null.
HWND find_owned_box(HWND owner);
// Waits for the process to end; its exit code, or -1 on a timeout.
long wait_exit(const PROCESS_INFORMATION &process, int timeout_ms);
