// kestrum-cli on Windows: the local time, and watch's end on a console event.
#include "cli_system.h"

#include "cli_commands.h"
#include "cli_console_event.h"
#include "cli_output.h"

#include <cstdio>
#include <cstring>

const char STOP_REQUESTS[] = "Ctrl+C or Ctrl+Break";
// Windows lets every user open a HID device for reading and writing; this is never told.
const char NO_ACCESS_ADVICE[] = "";

void format_timestamp(char (&text)[TIMESTAMP_SIZE])
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth,
             now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
}

namespace {

// Shared with the console event's thread, which touches nothing else: the connection stays
// the polling thread's alone.
HANDLE stop_event;     // set: end the polling
HANDLE closed_event;   // set: the connection is closed, the process may end
char no_answer_message[64 + 128];

}  // namespace

BOOL WINAPI watch_console_event(DWORD)
{
    SetEvent(stop_event);
    if (WaitForSingleObject(closed_event, STOP_GRACE_MS) == WAIT_OBJECT_0)
        return TRUE;
    // The polling thread is still inside an exchange that the board does not answer, and its
    // read can't be called off from this thread on Windows XP (CancelIo is per thread). Writing straight to the handle takes
    // no lock of the C runtime that the polling thread might hold.
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), no_answer_message, DWORD(strlen(no_answer_message)),
              &written, nullptr);
    TerminateProcess(GetCurrentProcess(), EXIT_NO_ANSWER);
    return TRUE;
}

bool start_stop_requests(const char *board)
{
    snprintf(no_answer_message, sizeof no_answer_message,
             "kestrum-cli: board %s did not answer\r\n", board);
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    closed_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_event || !closed_event || !SetConsoleCtrlHandler(watch_console_event, TRUE)) {
        print_error("can't take Ctrl+C, error %lu", GetLastError());
        return false;
    }
    return true;
}

bool stop_requested(uint32_t milliseconds)
{
    return WaitForSingleObject(stop_event, milliseconds) == WAIT_OBJECT_0;
}

void end_stop_requests()
{
    SetEvent(closed_event);
}
