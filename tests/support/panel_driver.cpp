#include "panel_driver.h"

#include <gtest/gtest.h>

#include <memory>

#include "panel_proc.h"
#include "process_figures.h"

namespace {

constexpr UINT BEAT_MS = 20;
constexpr size_t TICK_CAPACITY = 1 << 16;

struct Driver {
    const std::vector<Step> *steps;
    size_t next;
    bool in_step;
    HWND panel;
    DWORD started;       // when the run began, moved on by the time the steps took
    DWORD timeout_ms;
    bool timed_out;
    PanelRun *run;
    HHOOK hook;
    WNDPROC panel_window_proc;     // the panel's own, behind timing_proc
    std::vector<HWND> boxes_taken;
};
Driver driver;
TickTimes ticks;

// Records a message box once and dismisses it with OK.
void take_box(HWND box)
{
    for (HWND taken : driver.boxes_taken)
        if (taken == box)
            return;
    driver.boxes_taken.push_back(box);
    driver.run->boxes.push_back(read_message_box(box));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
}

// Takes every message box as it is activated.
LRESULT CALLBACK watch_boxes(int code, WPARAM wparam, LPARAM lparam)
{
    HWND window = reinterpret_cast<HWND>(wparam);
    if (code == HCBT_ACTIVATE && is_message_box(window))
        take_box(window);
    return CallNextHookEx(driver.hook, code, wparam, lparam);
}

BOOL CALLBACK take_box_if_shown(HWND window, LPARAM)
{
    if (IsWindowVisible(window) && is_message_box(window))
        take_box(window);
    return TRUE;
}

BOOL CALLBACK find_panel(HWND window, LPARAM)
{
    if (is_dialog(window) && !GetWindow(window, GW_OWNER) && !is_message_box(window)) {
        driver.panel = window;
        return FALSE;
    }
    return TRUE;
}

// Times every tick the panel handles, whoever sent it.
LRESULT CALLBACK timing_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message != WM_TIMER)
        return CallWindowProcW(driver.panel_window_proc, window, message, wparam, lparam);
    ticks.start_us.push_back(now_us());
    LRESULT result = CallWindowProcW(driver.panel_window_proc, window, message, wparam, lparam);
    ticks.end_us.push_back(now_us());
    return result;
}

void time_ticks_of(HWND panel)
{
    clear_tick_times();
    driver.panel_window_proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(panel, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(timing_proc)));
}

// The driver's beat, a thread timer, so that whichever loop runs dispatches it: the panel's,
// a message box's or pump_until's. It takes a box that shows without being activated (another
// program's window holds the activation), ends a run that waited too long, and runs a step.
void CALLBACK beat(HWND, UINT, UINT_PTR, DWORD)
{
    EnumThreadWindows(GetCurrentThreadId(), take_box_if_shown, 0);
    if (driver.in_step)
        return;
    if (!driver.panel) {
        EnumThreadWindows(GetCurrentThreadId(), find_panel, 0);
        if (!driver.panel)
            return;
        time_ticks_of(driver.panel);
    }
    if (!IsWindow(driver.panel))
        return;
    if (GetTickCount() - driver.started > driver.timeout_ms) {
        driver.timed_out = true;
        EndDialog(driver.panel, TIMED_OUT_RESULT);
        return;
    }
    if (driver.next >= driver.steps->size())
        return;
    driver.in_step = true;
    const DWORD step_started = GetTickCount();
    const bool done = (*driver.steps)[driver.next](driver.panel);
    driver.started += GetTickCount() - step_started;
    driver.in_step = false;
    if (done) {
        ++driver.run->steps_run;
        ++driver.next;
    }
}

// Runs one message of this thread, as the modal loop would.
void run_message(MSG &msg)
{
    if (driver.panel && IsWindow(driver.panel) && IsDialogMessageW(driver.panel, &msg))
        return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
}

}  // namespace

PanelRun run_panel(const std::vector<Step> &steps, DWORD timeout_ms)
{
    PanelRun run = {0, false, 0, {}};
    driver = Driver{&steps, 0, false, nullptr, GetTickCount(), timeout_ms, false, &run, nullptr,
                    nullptr, {}};
    driver.hook = SetWindowsHookExW(WH_CBT, watch_boxes, nullptr, GetCurrentThreadId());
    const UINT_PTR timer = SetTimer(nullptr, 0, BEAT_MS, beat);
    run.result = DialogBoxParamW(GetModuleHandleW(nullptr), L"PIC_DLG", nullptr, panel_proc, 0);
    KillTimer(nullptr, timer);
    UnhookWindowsHookEx(driver.hook);
    driver.panel = nullptr;
    run.timed_out = driver.timed_out;
    EXPECT_FALSE(run.timed_out) << "the panel was still open after " << timeout_ms
                                << " ms, at step " << driver.next;
    return run;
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

Step cancel_step()
{
    return once([](HWND panel) { SendMessageW(panel, WM_COMMAND, IDCANCEL, 0); });
}

void pump_for(int ms)
{
    pump_until([] { return false; }, ms);
}

bool pump_until(const std::function<bool()> &done, int timeout_ms)
{
    constexpr int64_t POLL_MS = 5;
    const int64_t deadline = now_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        if (done())
            return true;
        const int64_t left = deadline - now_us();
        if (left <= 0)
            return false;
        // Wakes at least every few milliseconds: done() may wait on another process, which
        // sends this thread no message when it gets there.
        const int64_t wait_ms = left / 1000 + 1 < POLL_MS ? left / 1000 + 1 : POLL_MS;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(wait_ms), QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(int(msg.wParam));
                return done();
            }
            run_message(msg);
        }
    }
}

const TickTimes &tick_times()
{
    return ticks;
}

void clear_tick_times()
{
    ticks.start_us.clear();
    ticks.end_us.clear();
    // Room for every tick of a run up front, so that timing a tick never allocates in it.
    ticks.start_us.reserve(TICK_CAPACITY);
    ticks.end_us.reserve(TICK_CAPACITY);
}
