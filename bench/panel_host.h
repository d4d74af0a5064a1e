// Runs the real panel (template PIC_DLG, procedure panel_proc) inside this process, or the
// kestrum program as a process of its own, and reads the figures that the fault tests and the
// benchmarks compare: handle count, private bytes, heap bytes held, tick times.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Wine 8 answers GetProcessHandleCount with 0 and leaves PrivateUsage at 0, so each figure
// says where it came from. Under Wine WorkingSetSize is the Linux resident set (VmRSS) and
// PagefileUsage the resident anonymous memory (RssAnon): the nearest to private bytes.
struct ProcessFigures {
    SIZE_T working_set;       // PROCESS_MEMORY_COUNTERS_EX::WorkingSetSize, bytes
    SIZE_T private_usage;     // PROCESS_MEMORY_COUNTERS_EX::PrivateUsage, bytes
    SIZE_T pagefile_usage;    // PROCESS_MEMORY_COUNTERS_EX::PagefileUsage, bytes
    DWORD handle_count_api;   // GetProcessHandleCount
    DWORD handles;            // GetProcessHandleCount, or where that gives 0, handle_count
};

ProcessFigures process_figures(HANDLE process);
// Private bytes as far as the platform tells them: PrivateUsage, or PagefileUsage where
// PrivateUsage is 0.
SIZE_T private_bytes(const ProcessFigures &figures);
// Handles open in process (a handle of it with PROCESS_DUP_HANDLE access), counted by
// probing the handle values that can be duplicated (or, for this process, queried).
long handle_count(HANDLE process);
// Counts, from the first call on, the heap bytes that the modules of this build (this exe and
// the DLLs loaded from its folder, the stand-ins among them) take from the C runtime through
// their import tables; false if that can't be set up. Unlike the heap's own figures it is
// blind to what the heap keeps for itself: its low-fragmentation front end takes a group of
// small blocks as one busy block and keeps the group when all of them are freed (Wine 10's
// heap made such groups within a test of the 32-bit build), and a leaked block in a group
// already made would not show in the heap's figures at all.
bool count_owned_heap();
// Bytes those modules allocated minus bytes they freed since counting began (below zero when
// they freed older blocks): the difference of two readings is what they took and kept.
long long owned_heap_bytes();
// Replaces every import slot of module that holds target with hook; how many were replaced,
// or -1 when a slot could not be made writable.
int patch_import_slots(HMODULE module, const void *target, const void *hook);
int64_t now_us();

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
