// The watch command's end on Ctrl+C, Ctrl+Break or a closed console.
#pragma once

#include <windows.h>

// What the system calls, on a thread of its own, for a console event while watch runs: asks
// the polling to end and waits until the connection is closed. A board that does not answer
// the exchange under way within STOP_GRACE_MS ends the process with EXIT_NO_ANSWER; the system
// then closes the connection's handle.
constexpr DWORD STOP_GRACE_MS = 1000;
BOOL WINAPI watch_console_event(DWORD event);
