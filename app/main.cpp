#include <windows.h>

#include "panel_proc.h"

// The whole program is the panel; it ends when the panel does, always with exit code 0.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    DialogBoxParamW(instance, L"PIC_DLG", nullptr, panel_proc, 0);
    return 0;
}
