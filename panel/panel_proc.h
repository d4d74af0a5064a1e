// The panel's controller: the dialog procedure of template PIC_DLG.
#pragma once

#include <windows.h>

constexpr UINT_PTR POLL_TIMER_ID = 0x7FFF;
constexpr UINT POLL_INTERVAL_MS = 100;

INT_PTR CALLBACK panel_proc(HWND panel, UINT message, WPARAM wparam, LPARAM lparam);
