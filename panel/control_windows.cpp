#include "control_windows.h"

#include "panel_ids.h"

// Every identifier of the template is below this; the board group box has the highest.
constexpr int CONTROL_ID_LIMIT = IDC_GRP_BOARD + 1;

static HWND looked_up_panel;
static HWND windows[CONTROL_ID_LIMIT];

HWND control_window(HWND panel, int id)
{
    if (id < 0 || id >= CONTROL_ID_LIMIT)
        return GetDlgItem(panel, id);
    if (panel != looked_up_panel) {
        forget_control_windows();
        looked_up_panel = panel;
    }
    // A control that isn't there is asked for again next time, which changes nothing.
    if (!windows[id])
        windows[id] = GetDlgItem(panel, id);
    return windows[id];
}

void forget_control_windows()
{
    looked_up_panel = nullptr;
    for (HWND &window : windows)
        window = nullptr;
}
