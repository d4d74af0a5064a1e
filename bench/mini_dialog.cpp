// A minimal dialog program: the baseline that the panel's start-up is compared with.
#include <windows.h>

// Ends on Cancel, the close box or the button; nothing else.
static INT_PTR CALLBACK mini_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM)
{
    if (message == WM_INITDIALOG)
        return TRUE;
    if (message == WM_COMMAND && LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, 0);
        return TRUE;
    }
    return FALSE;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    DialogBoxParamW(instance, L"MINI_DLG", nullptr, mini_proc, 0);
    return 0;
}
