/*
 * Runs the panel dialog in this process under a caller's script, and supplies measuring and
 * inspection helpers for it and for other processes. run_panel installs a thread hook and two
 * thread timers, then blocks in the modal dialog: the hook catches the panel window, one timer
 * starts the script inside the modal loop, and the hook and the other timer record and dismiss
 * message boxes. These callbacks get no context argument, so they share the host_ globals, which
 * serve one run at a time. The heap figures work separately, by pointing import slots at counting
 * wrappers around the C runtime's allocators.
 */
#include "panel_host.h"

#include "panel_ids.h"
#include "panel_proc.h"

#include <psapi.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <malloc.h>

namespace {

HWND host_panel;                 // the panel of the current run_panel, once created
std::vector<HWND> host_boxes;    // message boxes already dismissed
bool host_creating;              // run_panel is waiting for the panel window
// Points at run_panel's local result and is null outside a run, hence the check in dismiss_box.
PanelRun *host_run;
const std::function<void(HWND)> *host_script;
WNDPROC panel_original_proc;
TickTimes ticks;
// 65536 entries for each vector. Past that, storing a start time would grow its vector after the
// clock was read, inside the interval being measured.
constexpr size_t TICK_CAPACITY = 1 << 16;

// The system gives dialogs and message boxes this same class, so callers need further tests to
// tell them apart. A longer class name is cut to 15 characters and still cannot match.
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
    // The hook and the sweep can both report the same box; only the first report counts, so
    // captions and texts stay parallel and OK is posted once.
    for (HWND seen : host_boxes)
        if (seen == window)
            return;
    host_boxes.push_back(window);
    if (host_run) {
        host_run->captions.push_back(control_text(window, -1));
        host_run->texts.push_back(control_text(window, 0xFFFF));
    }
    // Posted, not sent: this can run inside the activation hook, and the box's own modal loop
    // takes the message up afterwards.
    PostMessageW(window, WM_COMMAND, IDOK, 0);
}

// Catches the panel as it is created, and every message box as it comes up.
LRESULT CALLBACK cbt_hook(int code, WPARAM wparam, LPARAM lparam)
{
    HWND window = reinterpret_cast<HWND>(wparam);
    // Only the first dialog window of a run is taken; clearing host_creating keeps later dialogs
    // and message boxes from replacing it.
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
    // An unowned dialog that is no message box is taken for the panel; returning FALSE ends the
    // enumeration with the handle stored through lparam.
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
    // Starts and ends pair up by index as long as no tick is handled inside another, since an
    // inner tick would store its end first.
    ticks.end_us.push_back(now_us());
    return result;
}

// Starts the script once the modal loop runs; a thread timer is dispatched by that loop.
void CALLBACK start_script(HWND, UINT, UINT_PTR id, DWORD)
{
    // Thread timers repeat, so this one goes first: a script that pumps messages would otherwise
    // be started again from within itself after 10 ms.
    KillTimer(nullptr, id);
    if (!host_panel || !IsWindow(host_panel)) {
        host_panel = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), find_thread_dialog,
                          reinterpret_cast<LPARAM>(&host_panel));
    }
    HWND panel = host_panel;
    if (!panel)
        return;
    // Clearing comes before the window procedure is replaced, so the times belong to this run
    // alone.
    clear_tick_times();
    panel_original_proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(panel, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(timing_proc)));
    (*host_script)(panel);
    // A script may leave the panel open; the cancel command then asks it to close, so that
    // run_panel's modal call can return.
    if (IsWindow(panel))
        PostMessageW(panel, WM_COMMAND, IDCANCEL, 0);
}

// Runs one message of this thread, as the modal loop would.
void run_message(MSG &msg)
{
    // When IsDialogMessageW returns true it has already dispatched the message, and dispatching it
    // again would handle it twice. Thread timer messages have no window and fall through to
    // DispatchMessageW, which calls their callback.
    if (host_panel && IsWindow(host_panel) && IsDialogMessageW(host_panel, &msg))
        return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
}

}  // namespace

ProcessFigures process_figures(HANDLE process)
{
    // Zeroed first, so a failed query leaves zeros, which private_bytes and the handle fallback
    // below treat as no figure.
    PROCESS_MEMORY_COUNTERS_EX memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&memory),
                         sizeof memory);
    DWORD api_handles = 0;
    GetProcessHandleCount(process, &api_handles);
    return {memory.WorkingSetSize, memory.PrivateUsage, memory.PagefileUsage, api_handles,
            api_handles ? api_handles : DWORD(handle_count(process))};
}

SIZE_T private_bytes(const ProcessFigures &figures)
{
    return figures.private_usage ? figures.private_usage : figures.pagefile_usage;
}

long handle_count(HANDLE process)
{
    // Probing handle values, lowest first as the system hands them out: a handle exists
    // where it can be duplicated. Wine answers GetProcessHandleCount with 0.
    constexpr ULONG_PTR LAST_VALUE = 16384;
    const bool own = GetProcessId(process) == GetCurrentProcessId();
    long count = 0;
    // Handle values are multiples of 4, so this tries 4096 of them; handles above LAST_VALUE are
    // not counted.
    for (ULONG_PTR value = 4; value <= LAST_VALUE; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        if (own) {
            DWORD flags;
            count += GetHandleInformation(handle, &flags) != FALSE;
            continue;
        }
        // Another process's handles can be tested only by duplicating them, which needs
        // PROCESS_DUP_HANDLE access on process. The copy lands in this process and is closed at
        // once.
        HANDLE copy = nullptr;
        if (DuplicateHandle(process, handle, GetCurrentProcess(), &copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
            ++count;
            CloseHandle(copy);
        }
    }
    return count;
}

namespace {

// The C runtime's own allocators, as msvcrt.dll exports them.
struct Allocators {
    decltype(&::malloc) malloc;
    decltype(&::calloc) calloc;
    decltype(&::realloc) realloc;
    decltype(&::free) free;
    decltype(&::_wcsdup) wcsdup;
    decltype(&::_strdup) strdup;
    decltype(&::_msize) msize;
};

// Holds the real entry points, so the hooks can call them without passing through the patched
// slots. It must be filled before any slot is patched.
Allocators runtime;
// The net change since the hooks went in: a block allocated earlier lowers it when freed through a
// hook, so compare two readings.
std::atomic<long long> owned_bytes;   // every thread of this process allocates through the hooks

// Adds a block's size to the bytes held, or takes it off (sign -1).
void count_block(void *block, int sign)
{
    if (block)
        owned_bytes += sign * static_cast<long long>(runtime.msize(block));
}

void *__cdecl owned_malloc(size_t size)
{
    void *block = runtime.malloc(size);
    count_block(block, 1);
    return block;
}

void *__cdecl owned_calloc(size_t count, size_t size)
{
    void *block = runtime.calloc(count, size);
    count_block(block, 1);
    return block;
}

void *__cdecl owned_realloc(void *old, size_t size)
{
    // The old size is read beforehand because the block may be gone afterwards. Growing a block
    // from 100 to 300 bytes takes off 100 and adds 300; a failed call changes nothing.
    const long long old_size = old ? static_cast<long long>(runtime.msize(old)) : 0;
    void *block = runtime.realloc(old, size);
    // A failed realloc leaves the old block; one to size 0 frees it.
    if (block || size == 0)
        owned_bytes -= old_size;
    count_block(block, 1);
    return block;
}

void __cdecl owned_free(void *block)
{
    // Counted before the free, while the block can still be measured.
    count_block(block, -1);
    runtime.free(block);
}

// The runtime allocates this copy inside msvcrt.dll, past the patched slots for malloc, so
// duplication needs its own hook to balance the later free.
wchar_t *__cdecl owned_wcsdup(const wchar_t *text)
{
    wchar_t *copy = runtime.wcsdup(text);
    count_block(copy, 1);
    return copy;
}

char *__cdecl owned_strdup(const char *text)
{
    char *copy = runtime.strdup(text);
    count_block(copy, 1);
    return copy;
}

// Looks an export up by name, past every import table.
template <typename Fn> Fn export_of(HMODULE module, const char *name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

// True for a module loaded from this exe's own folder.
bool is_built_here(HMODULE module, const std::wstring &folder)
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    const std::wstring file(path, length);
    const size_t end = file.find_last_of(L"\\/") + 1;
    return end == folder.size() && _wcsnicmp(file.c_str(), folder.c_str(), end) == 0;
}

// Routes the C runtime's allocators of this exe and of the DLLs beside it through the hooks.
bool install_owned_hooks()
{
    HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
    if (!crt)
        return false;
    runtime = {export_of<decltype(runtime.malloc)>(crt, "malloc"),
               export_of<decltype(runtime.calloc)>(crt, "calloc"),
               export_of<decltype(runtime.realloc)>(crt, "realloc"),
               export_of<decltype(runtime.free)>(crt, "free"),
               export_of<decltype(runtime.wcsdup)>(crt, "_wcsdup"),
               export_of<decltype(runtime.strdup)>(crt, "_strdup"),
               export_of<decltype(runtime.msize)>(crt, "_msize")};
    const struct {
        const void *target, *hook;
    } patches[] = {
        {(void *)runtime.malloc, (void *)owned_malloc}, {(void *)runtime.calloc, (void *)owned_calloc},
        {(void *)runtime.realloc, (void *)owned_realloc}, {(void *)runtime.free, (void *)owned_free},
        {(void *)runtime.wcsdup, (void *)owned_wcsdup}, {(void *)runtime.strdup, (void *)owned_strdup},
    };
    HMODULE modules[256];
    DWORD size = 0;
    if (!runtime.msize || !EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &size))
        return false;
    const std::wstring folder = beside_this_exe(L"");
    bool ok = true;
    // EnumProcessModules reports the bytes needed for all modules, which can exceed the array, so
    // the second bound keeps the index inside it.
    for (DWORD i = 0; i < size / sizeof modules[0] && i < 256; ++i) {
        if (!is_built_here(modules[i], folder))
            continue;
        // Patching stands before ok in the condition, so one failure does not stop the remaining
        // patches. A module that imports none of a function yields 0, which counts as success.
        for (const auto &patch : patches)
            ok = patch.target && patch_import_slots(modules[i], patch.target, patch.hook) >= 0 && ok;
    }
    return ok;
}

}  // namespace

bool count_owned_heap()
{
    // The static makes installation happen once, with later calls repeating its result. DLLs
    // loaded after that call are not patched.
    static const bool installed = install_owned_hooks();
    return installed;
}

long long owned_heap_bytes()
{
    return owned_bytes.load();
}

// Returns the number of slots changed, 0 if there is nothing to patch, or -1 if a slot could not
// be made writable; slots changed before that stay changed.
int patch_import_slots(HMODULE module, const void *target, const void *hook)
{
    if (!module || !target)
        return 0;
    BYTE *base = reinterpret_cast<BYTE *>(module);
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!dir.VirtualAddress)
        return 0;
    int patched = 0;
    for (auto *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); d->Name; ++d) {
        // After loading, these slots hold resolved addresses, so matching is by address and not by
        // name. A zero slot ends each DLL's list, and a zero Name ends the descriptors.
        for (auto *slot = reinterpret_cast<ULONG_PTR *>(base + d->FirstThunk); *slot; ++slot) {
            if (*slot != reinterpret_cast<ULONG_PTR>(target))
                continue;
            DWORD old;
            // Import slots may lie in read-only memory, so the page is opened for the write and
            // its former protection put back.
            if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old))
                return -1;
            *slot = reinterpret_cast<ULONG_PTR>(hook);
            VirtualProtect(slot, sizeof *slot, old, &old);
            ++patched;
        }
    }
    return patched;
}

int64_t now_us()
{
    static LARGE_INTEGER frequency;
    if (!frequency.QuadPart)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    // Whole seconds and remainder are scaled apart, so the full counter is never multiplied by a
    // million, which could overflow. At 10000000 counts a second, 25000003 gives 2000000 + 500000
    // = 2500000 µs.
    return counter.QuadPart / frequency.QuadPart * 1000000 +
           counter.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}

PanelRun run_panel(const std::function<void(HWND panel)> &script)
{
    PanelRun run = {};
    host_run = &run;
    host_script = &script;
    host_panel = nullptr;
    // Set before the hook and the dialog exist, since the panel's creation happens inside
    // DialogBoxParamW.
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
    // The globals are reset because they point at this call's local result and the caller's
    // script, neither of which may be used after the return.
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
        // Tested before the deadline, so even a timeout of 0 checks once, and the last wait is
        // followed by another check.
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
        // The queue is emptied before the next wait, since MsgWaitForMultipleObjects does not wake
        // for messages that were already there and seen.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // The quit message is posted again, so that an outer message loop still receives
                // it.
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
    // Sent, so the click's handler has finished on return; a message box it opens holds this call
    // until the box is dismissed.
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

// A negative id reads the window's own caption. Text is cut at 255 characters, and a missing
// control gives an empty string.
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
    // Handled before this returns, with no wait for a real timer, and timed by timing_proc like
    // any other tick.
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
    // Clearing keeps the capacity, so the reserve calls allocate only when it is still too small.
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
    // Keeps the trailing separator, so a name can be appended directly and an empty name yields
    // the folder itself.
    folder.resize(folder.find_last_of(L"\\/") + 1);
    return folder + name;
}

// On success the caller owns the process and thread handles in process and must close both.
bool launch(const std::wstring &exe, PROCESS_INFORMATION &process)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // Quoted so that a path with spaces stays one argument, and held in a string of its own
    // because CreateProcessW needs a writable command line.
    std::wstring command = L"\"" + exe + L"\"";
    return CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process) != FALSE;
}

namespace {

// A non-null owner selects the search for an owned box and leaves pid unused; otherwise the search
// is for an unowned dialog of process pid.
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

// Null until the dialog is visible, so a caller that has just launched the process has to ask
// repeatedly.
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

// Returns -1 if the process has not ended in time or the wait fails. Exit codes above 0x7FFFFFFF
// come out negative, as long has 32 bits on Windows: 0xC0000005 becomes -1073741819.
long wait_exit(const PROCESS_INFORMATION &process, int timeout_ms)
{
    if (WaitForSingleObject(process.hProcess, DWORD(timeout_ms)) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    return long(code);
}
