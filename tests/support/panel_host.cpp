#include "panel_host.h"

#include "panel_ids.h"
#include "panel_proc.h"

namespace {

HWND host_panel;                 // the panel of the current run_panel, once created
std::vector<HWND> host_boxes;    // message boxes already dismissed
bool host_creating;              // run_panel is waiting for the panel window
PanelRun *host_run;
const std::function<void(HWND)> *host_script;
WNDPROC panel_original_proc;
TickTimes ticks;
constexpr size_t TICK_CAPACITY = 1 << 16;

bool is_dialog_class(HWND window)
{
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    return lstrcmpW(name, L"#32770") == 0;
}

// A message box is a dialog with the box's text control (identifier 0xFFFF); the panel has none.
bool is_message_box(HWND window)
{
    return is_dialog_class(window) && GetDlgItem(window, 0xFFFF) != nullptr;
}

// Records a message box once and dismisses it with OK.
void dismiss_box(HWND window)
{
    for (HWND seen : host_boxes)
        if (seen == window)
            return;
    host_boxes.push_back(window);
    if (host_run) {
        host_run->captions.push_back(control_text(window, -1));
        host_run->texts.push_back(control_text(window, 0xFFFF));
    }
    PostMessageW(window, WM_COMMAND, IDOK, 0);
}

// Catches the panel as it is created, and every message box as it comes up.
LRESULT CALLBACK cbt_hook(int code, WPARAM wparam, LPARAM lparam)
{
    HWND window = reinterpret_cast<HWND>(wparam);
    if (code == HCBT_CREATEWND && host_creating && is_dialog_class(window)) {
        host_panel = window;
        host_creating = false;
    } else if (code == HCBT_ACTIVATE && is_message_box(window)) {
        dismiss_box(window);
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

BOOL CALLBACK dismiss_if_box(HWND window, LPARAM)
{
    if (IsWindowVisible(window) && is_message_box(window))
        dismiss_box(window);
    return TRUE;
}

// A box that never becomes active (another program holds the focus) is caught here: the
// box's own modal loop dispatches this thread timer too.
void CALLBACK sweep_boxes(HWND, UINT, UINT_PTR, DWORD)
{
    EnumThreadWindows(GetCurrentThreadId(), dismiss_if_box, 0);
}

BOOL CALLBACK find_thread_dialog(HWND window, LPARAM lparam)
{
    if (!is_dialog_class(window) || GetWindow(window, GW_OWNER) || is_message_box(window))
        return TRUE;
    *reinterpret_cast<HWND *>(lparam) = window;
    return FALSE;
}

// Times every tick the panel handles, whoever sent it.
LRESULT CALLBACK timing_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message != WM_TIMER)
        return CallWindowProcW(panel_original_proc, window, message, wparam, lparam);
    ticks.start_us.push_back(now_us());
    LRESULT result = CallWindowProcW(panel_original_proc, window, message, wparam, lparam);
    ticks.end_us.push_back(now_us());
    return result;
}

// Starts the script once the modal loop runs; a thread timer is dispatched by that loop.
void CALLBACK start_script(HWND, UINT, UINT_PTR id, DWORD)
{
    KillTimer(nullptr, id);
    if (!host_panel || !IsWindow(host_panel)) {
        host_panel = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), find_thread_dialog,
                          reinterpret_cast<LPARAM>(&host_panel));
    }
    HWND panel = host_panel;
    if (!panel)
        return;
    clear_tick_times();
    panel_original_proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(panel, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(timing_proc)));
    (*host_script)(panel);
    if (IsWindow(panel))
        PostMessageW(panel, WM_COMMAND, IDCANCEL, 0);
}

// Runs one message of this thread, as the modal loop would.
void run_message(MSG &msg)
{
    if (host_panel && IsWindow(host_panel) && IsDialogMessageW(host_panel, &msg))
        return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
}

}  // namespace

PanelRun run_panel(const std::function<void(HWND panel)> &script)
{
    PanelRun run = {};
    host_run = &run;
    host_script = &script;
    host_panel = nullptr;
    host_creating = true;
    host_boxes.clear();
    HHOOK hook = SetWindowsHookExW(WH_CBT, cbt_hook, nullptr, GetCurrentThreadId());
    UINT_PTR timer = SetTimer(nullptr, 0, 10, start_script);
    UINT_PTR sweep = SetTimer(nullptr, 0, 250, sweep_boxes);
    run.result = DialogBoxParamW(GetModuleHandleW(nullptr), L"PIC_DLG", nullptr, panel_proc, 0);
    KillTimer(nullptr, sweep);
    KillTimer(nullptr, timer);
    UnhookWindowsHookEx(hook);
    host_creating = false;
    host_panel = nullptr;
    host_run = nullptr;
    host_script = nullptr;
    return run;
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

bool click(HWND panel, int id)
{
    HWND control = GetDlgItem(panel, id);
    if (!control || !IsWindowEnabled(control))
        return false;
    SendMessageW(control, BM_CLICK, 0, 0);
    return true;
}

bool is_enabled(HWND panel, int id)
{
    return IsWindowEnabled(GetDlgItem(panel, id)) != FALSE;
}

bool is_checked(HWND panel, int id)
{
    return SendMessageW(GetDlgItem(panel, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

std::wstring control_text(HWND window, int id)
{
    wchar_t text[256] = {};
    HWND control = id < 0 ? window : GetDlgItem(window, id);
    if (control)
        GetWindowTextW(control, text, 256);
    return text;
}

void send_tick(HWND panel)
{
    SendMessageW(panel, WM_TIMER, POLL_TIMER_ID, 0);
}

bool responds(HWND panel, int timeout_ms)
{
    DWORD_PTR answer = 0;
    return SendMessageTimeoutW(panel, WM_NULL, 0, 0, SMTO_NORMAL, UINT(timeout_ms), &answer) != 0;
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

std::wstring beside_this_exe(const wchar_t *name)
{
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    folder.resize(folder.find_last_of(L"\\/") + 1);
    return folder + name;
}

bool launch(const std::wstring &exe, PROCESS_INFORMATION &process)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    std::wstring command = L"\"" + exe + L"\"";
    return CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process) != FALSE;
}

namespace {

struct WindowSearch {
    DWORD pid;
    HWND owner;
    HWND found;
};

BOOL CALLBACK match_window(HWND window, LPARAM lparam)
{
    auto *search = reinterpret_cast<WindowSearch *>(lparam);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (search->owner) {
        // Visible only once the box has made its text and buttons.
        if (GetWindow(window, GW_OWNER) != search->owner || !IsWindowVisible(window) ||
            !is_dialog_class(window))
            return TRUE;
    } else if (pid != search->pid || !IsWindowVisible(window) || GetWindow(window, GW_OWNER) ||
               !is_dialog_class(window)) {
        return TRUE;
    }
    search->found = window;
    return FALSE;
}

}  // namespace

HWND find_panel_window(DWORD pid)
{
    WindowSearch search = {pid, nullptr, nullptr};
    EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND find_owned_box(HWND owner)
{
    WindowSearch search = {0, owner, nullptr};
    EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

long wait_exit(const PROCESS_INFORMATION &process, int timeout_ms)
{
    if (WaitForSingleObject(process.hProcess, DWORD(timeout_ms)) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return long(code);
}
