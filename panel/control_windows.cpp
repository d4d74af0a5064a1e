#include "control_windows.h"

// The template has 45 controls; a lookup past that many is simply not kept.
constexpr int CONTROLS_KEPT = 45;

struct ControlWindow {
    int id;
    HWND window;
};

static HWND looked_up_panel;
static ControlWindow looked_up[CONTROLS_KEPT];
static int looked_up_count;

HWND control_window(HWND panel, int id)
{
    if (panel != looked_up_panel) {
        forget_control_windows();
        looked_up_panel = panel;
    }
    for (int i = 0; i < looked_up_count; ++i)
        if (looked_up[i].id == id)
            return looked_up[i].window;
    // A control that isn't there is asked for again next time, which changes nothing.
    HWND window = GetDlgItem(panel, id);
    if (window && looked_up_count < CONTROLS_KEPT)
        looked_up[looked_up_count++] = {id, window};
    return window;
}

void forget_control_windows()
{
    looked_up_panel = nullptr;
    looked_up_count = 0;
}
