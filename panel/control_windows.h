// The windows of the panel's controls, each looked up once. Under Wine every GetDlgItem is a
// round trip to the wineserver, dearer than a polling tick's own work beside its exchange; the
// controls are made from the template with the panel and live as long as it does.
#pragma once

#include <windows.h>

// The control id of panel, as GetDlgItem gives it.
HWND control_window(HWND panel, int id);
// Drops what was looked up, for a panel that is just being made.
void forget_control_windows();
