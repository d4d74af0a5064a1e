// panel_reader: looks at the running panel from outside and prints what a user would see, one
// record per line, fields separated by tabs, UTF-8. It only reads: no message it sends
// changes a control, and it never activates or moves a window.
//
//   panel_reader.exe [--wait panel|box|nobox|gone] [--timeout MS]
//   panel_reader.exe --serve
//
// --serve reads one request a line from standard input (the same arguments, or none) until it
// ends, and answers each with its records and then "end<TAB>CODE", CODE being the exit code
// the request would have had: one process serves a whole scenario, where starting a Wine
// program costs seconds under emulation.
//
// Records:
//   panel    HWND visible enabled left top right bottom caption
//   control  ID class enabled checked visible left top right bottom text
//   closebox left top right bottom        (absent when the panel has no close box)
//   focus    ID | box ID | panel | none | other
//   box      HWND owner icon left top right bottom caption text
//   boxbutton ID enabled left top right bottom text
//   unanswered COUNT     (only when a window did not answer within 2 s: the panel is hung)
// checked is 0, 1 or 2 for check boxes and radio buttons and "-" for other controls; owner is
// "panel", "none" or "other"; icon is "none" or "icon". Texts escape \ tab CR LF as \\ \t \r \n.
// Exit code: 0 when the awaited state holds (without --wait: when a panel or box was found),
// 1 when it did not within the time-out, 2 for a usage error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

static const wchar_t PANEL_CAPTION[] = L"I/Oボードサンプル";
static const wchar_t ERROR_CAPTION[] = L"エラー";
static const wchar_t MESSAGE_CAPTION[] = L"メッセージ";
static const wchar_t DIALOG_CLASS[] = L"#32770";
constexpr UINT REPLY_TIMEOUT_MS = 2000;

// How many of our questions a window left unanswered within the time-out.
static int unanswered;

// Sends a message that only reads, with a time-out; false (and counted) when unanswered.
static bool ask(HWND window, UINT message, WPARAM wparam, LPARAM lparam, DWORD_PTR *answer)
{
    if (SendMessageTimeoutW(window, message, wparam, lparam, SMTO_ABORTIFHUNG, REPLY_TIMEOUT_MS,
                            answer))
        return true;
    ++unanswered;
    return false;
}

struct Found {
    HWND panel;  // the visible panel if there is one, else a hidden one
    HWND box;
};

// Writes UTF-16 text to standard output as UTF-8, untranslated.
static void out(const std::wstring &text)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), nullptr, 0,
                                   nullptr, nullptr);
    std::string bytes(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &bytes[0], size, nullptr,
                        nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), (DWORD)bytes.size(), &written,
              nullptr);
}

// Makes a text safe for one tab-separated field.
static std::wstring escape(const std::wstring &text)
{
    std::wstring result;
    for (wchar_t c : text) {
        switch (c) {
        case L'\\': result += L"\\\\"; break;
        case L'\t': result += L"\\t"; break;
        case L'\r': result += L"\\r"; break;
        case L'\n': result += L"\\n"; break;
        default: result += c;
        }
    }
    return result;
}

// A window's class name.
static std::wstring class_of(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// A window's text, asked with a time-out so that a panel busy with its board can't hang us;
// falls back to the text the window manager keeps.
static std::wstring text_of(HWND window)
{
    wchar_t text[512] = {};
    DWORD_PTR length = 0;
    if (!ask(window, WM_GETTEXT, 512, (LPARAM)text, &length))
        InternalGetWindowText(window, text, 512);
    return text;
}

// The number as decimal text.
static std::wstring num(long long value)
{
    return std::to_wstring(value);
}

// A window's screen rectangle as four tab-separated numbers.
static std::wstring rect_of(HWND window)
{
    RECT r = {};
    GetWindowRect(window, &r);
    return num(r.left) + L"\t" + num(r.top) + L"\t" + num(r.right) + L"\t" + num(r.bottom);
}

// True for a top-level dialog with exactly this caption.
static bool is_dialog_captioned(HWND window, const wchar_t *caption)
{
    return class_of(window) == DIALOG_CLASS && text_of(window) == caption;
}

// EnumWindows callback: remembers the panel, preferring a visible one.
static BOOL CALLBACK find_panel(HWND window, LPARAM param)
{
    Found *found = (Found *)param;
    if (is_dialog_captioned(window, PANEL_CAPTION)) {
        if (!found->panel || (!IsWindowVisible(found->panel) && IsWindowVisible(window)))
            found->panel = window;
    }
    return TRUE;
}

// EnumWindows callback: remembers a message box of the panel.
static BOOL CALLBACK find_box(HWND window, LPARAM param)
{
    Found *found = (Found *)param;
    if (class_of(window) != DIALOG_CLASS || window == found->panel)
        return TRUE;
    HWND owner = GetWindow(window, GW_OWNER);
    bool ours = (found->panel && owner == found->panel) ||
                is_dialog_captioned(window, ERROR_CAPTION) ||
                is_dialog_captioned(window, MESSAGE_CAPTION);
    if (ours && !found->box)
        found->box = window;
    return TRUE;
}

// Looks for the panel and its message box among the top-level windows.
static Found find_windows()
{
    Found found = {nullptr, nullptr};
    EnumWindows(find_panel, (LPARAM)&found);
    EnumWindows(find_box, (LPARAM)&found);
    return found;
}

// The check state of a check box or radio button, "-" for any other control.
static std::wstring check_of(HWND control)
{
    if (class_of(control) != L"Button")
        return L"-";
    LONG type = GetWindowLongW(control, GWL_STYLE) & BS_TYPEMASK;
    bool checkable = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE ||
                     type == BS_AUTO3STATE || type == BS_RADIOBUTTON ||
                     type == BS_AUTORADIOBUTTON;
    if (!checkable)
        return L"-";
    DWORD_PTR state = 0;
    if (!ask(control, BM_GETCHECK, 0, 0, &state))
        return L"?";
    return num((long long)state);
}

// EnumChildWindows callback: prints one control line of the panel.
static BOOL CALLBACK print_control(HWND control, LPARAM)
{
    out(L"control\t" + num(GetDlgCtrlID(control)) + L"\t" + class_of(control) + L"\t" +
        num(IsWindowEnabled(control) ? 1 : 0) + L"\t" + check_of(control) + L"\t" +
        num(IsWindowVisible(control) ? 1 : 0) + L"\t" + rect_of(control) + L"\t" +
        escape(text_of(control)) + L"\n");
    return TRUE;
}

// The panel's own hit-test answer for a screen point; 0 when the panel does not answer.
static LRESULT hit_test(HWND panel, int x, int y)
{
    DWORD_PTR answer = 0;
    ask(panel, WM_NCHITTEST, 0, MAKELPARAM(x, y), &answer);
    return (LRESULT)answer;
}

// Prints the screen rectangle of the panel's close box: the span of the title bar where the
// panel itself answers HTCLOSE, so that a click there is a click on the box.
static void print_close_box(HWND panel)
{
    TITLEBARINFO info = {};
    info.cbSize = sizeof info;
    if (!GetTitleBarInfo(panel, &info) || IsRectEmpty(&info.rcTitleBar))
        return;
    int y = (info.rcTitleBar.top + info.rcTitleBar.bottom) / 2;
    int right = info.rcTitleBar.right;
    while (right > info.rcTitleBar.left && hit_test(panel, right, y) != HTCLOSE)
        --right;
    if (right == info.rcTitleBar.left)
        return;
    int left = right, top = y, bottom = y;
    while (hit_test(panel, left - 1, y) == HTCLOSE)
        --left;
    int x = (left + right) / 2;
    while (hit_test(panel, x, top - 1) == HTCLOSE)
        --top;
    while (hit_test(panel, x, bottom + 1) == HTCLOSE)
        ++bottom;
    out(L"closebox\t" + num(left) + L"\t" + num(top) + L"\t" + num(right + 1) + L"\t" +
        num(bottom + 1) + L"\n");
}

// Prints where the keyboard focus of the panel's thread is.
static void print_focus(const Found &found)
{
    GUITHREADINFO info = {};
    info.cbSize = sizeof info;
    DWORD thread = GetWindowThreadProcessId(found.panel, nullptr);
    if (!GetGUIThreadInfo(thread, &info) || !info.hwndFocus) {
        out(L"focus\tnone\n");
        return;
    }
    if (GetParent(info.hwndFocus) == found.panel)
        out(L"focus\t" + num(GetDlgCtrlID(info.hwndFocus)) + L"\n");
    else if (found.box && GetParent(info.hwndFocus) == found.box)
        out(L"focus\tbox " + num(GetDlgCtrlID(info.hwndFocus)) + L"\n");
    else if (info.hwndFocus == found.panel)
        out(L"focus\tpanel\n");
    else
        out(L"focus\tother\n");
}

struct BoxParts {
    std::wstring text;
    bool icon;
};

// EnumChildWindows callback: collects a message box's text and icon.
static BOOL CALLBACK collect_box_part(HWND child, LPARAM param)
{
    BoxParts *parts = (BoxParts *)param;
    if (class_of(child) != L"Static" || !IsWindowVisible(child))
        return TRUE;
    if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        DWORD_PTR icon = 0;
        ask(child, STM_GETICON, 0, 0, &icon);
        if (icon)
            parts->icon = true;
    } else {
        std::wstring text = text_of(child);
        if (!text.empty())
            parts->text += text;
    }
    return TRUE;
}

// EnumChildWindows callback: prints one button of a message box.
static BOOL CALLBACK print_box_button(HWND child, LPARAM)
{
    if (class_of(child) == L"Button" && IsWindowVisible(child))
        out(L"boxbutton\t" + num(GetDlgCtrlID(child)) + L"\t" +
            num(IsWindowEnabled(child) ? 1 : 0) + L"\t" + rect_of(child) + L"\t" +
            escape(text_of(child)) + L"\n");
    return TRUE;
}

// Prints every record of what was found.
static void print_found(const Found &found)
{
    if (found.panel) {
        out(L"panel\t" + num((long long)(INT_PTR)found.panel) + L"\t" +
            num(IsWindowVisible(found.panel) ? 1 : 0) + L"\t" +
            num(IsWindowEnabled(found.panel) ? 1 : 0) + L"\t" + rect_of(found.panel) + L"\t" +
            escape(text_of(found.panel)) + L"\n");
        print_close_box(found.panel);
        EnumChildWindows(found.panel, print_control, 0);
        print_focus(found);
    }
    if (found.box) {
        HWND owner = GetWindow(found.box, GW_OWNER);
        const wchar_t *owner_word = !owner ? L"none" : owner == found.panel ? L"panel" : L"other";
        BoxParts parts = {L"", false};
        EnumChildWindows(found.box, collect_box_part, (LPARAM)&parts);
        out(L"box\t" + num((long long)(INT_PTR)found.box) + L"\t" + owner_word + L"\t" +
            (parts.icon ? L"icon" : L"none") + L"\t" + rect_of(found.box) + L"\t" +
            escape(text_of(found.box)) + L"\t" + escape(parts.text) + L"\n");
        EnumChildWindows(found.box, print_box_button, 0);
    }
}

// True when what was found is the state that was asked for.
static bool holds(const std::wstring &wait, const Found &found)
{
    bool panel_shown = found.panel && IsWindowVisible(found.panel);
    if (wait == L"panel")
        return panel_shown;
    if (wait == L"box")
        return found.box != nullptr;
    if (wait == L"nobox")
        return found.box == nullptr;
    if (wait == L"gone")
        return !found.panel && !found.box;
    return found.panel || found.box;
}

// The request's arguments into wait and timeout_ms; false (with a message) for a usage error.
static bool parse_request(int count, wchar_t **args, std::wstring &wait, long &timeout_ms)
{
    wait.clear();
    timeout_ms = 10000;
    for (int i = 0; i < count; ++i) {
        std::wstring arg = args[i];
        if (arg == L"--wait" && i + 1 < count)
            wait = args[++i];
        else if (arg == L"--timeout" && i + 1 < count)
            timeout_ms = wcstol(args[++i], nullptr, 10);
        else {
            fputs("usage: panel_reader.exe [--wait panel|box|nobox|gone] [--timeout MS] | --serve\n",
                  stderr);
            return false;
        }
    }
    if (!wait.empty() && wait != L"panel" && wait != L"box" && wait != L"nobox" &&
        wait != L"gone") {
        fputs("panel_reader: --wait takes panel, box, nobox or gone\n", stderr);
        return false;
    }
    return true;
}

// Prints what is on the screen once the awaited state holds or the time is out; the exit code.
static int read_screen(const std::wstring &wait, long timeout_ms)
{
    unanswered = 0;
    DWORD start = GetTickCount();
    Found found = find_windows();
    while (!wait.empty() && !holds(wait, found) && (long)(GetTickCount() - start) < timeout_ms) {
        Sleep(50);
        found = find_windows();
    }
    print_found(found);
    if (unanswered)
        out(L"unanswered\t" + num(unanswered) + L"\n");
    return holds(wait, found) ? 0 : 1;
}

// One line of standard input, without its end; false at the end of the input.
static bool read_line(std::string &line)
{
    line.clear();
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char c;
    DWORD count = 0;
    while (ReadFile(input, &c, 1, &count, nullptr) && count == 1) {
        if (c == '\n')
            return true;
        if (c != '\r')
            line += c;
    }
    return !line.empty();
}

// --serve: a request a line until the input ends.
static int serve()
{
    std::string line;
    while (read_line(line)) {
        // The arguments are words of ASCII, apart by spaces.
        std::vector<std::wstring> words;
        size_t at = 0;
        while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
            size_t end = line.find(' ', at);
            if (end == std::string::npos)
                end = line.size();
            words.emplace_back(line.begin() + at, line.begin() + end);
            at = end;
        }
        std::vector<wchar_t *> args;
        for (std::wstring &word : words)
            args.push_back(&word[0]);
        std::wstring wait;
        long timeout_ms;
        int code = 2;
        if (parse_request((int)args.size(), args.data(), wait, timeout_ms))
            code = read_screen(wait, timeout_ms);
        out(L"end\t" + num(code) + L"\n");
    }
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc == 2 && std::wstring(argv[1]) == L"--serve")
        return serve();
    std::wstring wait;
    long timeout_ms;
    if (!parse_request(argc - 1, argv + 1, wait, timeout_ms))
        return 2;
    return read_screen(wait, timeout_ms);
}
