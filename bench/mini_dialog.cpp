// A minimal dialog program: the baseline that the panel's start-up is compared with. Given a
// board's device path on its command line, it is also the floor of the polling figure: one
// bare WriteFile and ReadFile per 100 ms timer tick, nothing shown.
#include <windows.h>

constexpr UINT_PTR POLL_TIMER_ID = 1;
constexpr UINT POLL_INTERVAL_MS = 100;
// The simulated board's reports as the benchmark sets it up: report ID 0, then 64 bytes.
constexpr DWORD REPORT_LENGTH = 65;

static HANDLE board = INVALID_HANDLE_VALUE;
// The port I/O command of a tick: J1 0xFF, J2 0x0F.
static BYTE output_report[REPORT_LENGTH] = {0, 0x20, 0x01, 0xFF, 0x02, 0x0F};
static BYTE input_report[REPORT_LENGTH];

// One round trip with the board, no more: the report out, its answer in.
static void poll_board()
{
    DWORD written = 0, read = 0;
    if (WriteFile(board, output_report, REPORT_LENGTH, &written, nullptr) &&
        written == REPORT_LENGTH)
        ReadFile(board, input_report, REPORT_LENGTH, &read, nullptr);
}

// Polls while a board is open; ends on Cancel, the close box or the button.
static INT_PTR CALLBACK mini_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM)
{
    if (message == WM_INITDIALOG) {
        if (board != INVALID_HANDLE_VALUE)
            SetTimer(dialog, POLL_TIMER_ID, POLL_INTERVAL_MS, nullptr);
        return TRUE;
    }
    if (message == WM_TIMER) {
        poll_board();
        return TRUE;
    }
    if (message == WM_COMMAND && LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR arguments, int)
{
    if (arguments && *arguments) {
        board = CreateFileW(arguments, GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (board == INVALID_HANDLE_VALUE)
            return 2;
    }
    DialogBoxParamW(instance, L"MINI_DLG", nullptr, mini_proc, 0);
    if (board != INVALID_HANDLE_VALUE)
        CloseHandle(board);
    return 0;
}
