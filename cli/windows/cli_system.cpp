// kestrum-cli on Windows: the local time and a monotonic clock, the end of watch and pulse on
// a console event or (for watch) a reader that went away, and why standard output could not be
// written.
#include "cli_system.h"

#include "cli_commands.h"
#include "cli_console_event.h"
#include "cli_output.h"

#include <winternl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// The performance counter, as GetTickCount would be short of it: its value lags by up to a tick
// (about 15.6 ms on Windows), by which a pulse timed by it could end early.
uint64_t monotonic_us()
{
    LARGE_INTEGER count = {}, frequency = {};
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    const uint64_t ticks = uint64_t(count.QuadPart), per_second = uint64_t(frequency.QuadPart);
    // In two parts: ticks times a million would overflow after some days of uptime.
    return ticks / per_second * 1000000 + ticks % per_second * 1000000 / per_second;
}

namespace {

// Shared with the console event's thread, which touches nothing else: the connection stays
// the polling thread's alone.
HANDLE stop_event;     // set: end the polling
HANDLE closed_event;   // set: the connection is closed, the process may end
char no_answer_message[64 + 128];

// A pipe gives no event when its reader goes away, but ntdll tells its state: standard output
// that is a pipe of the system's is looked at every READER_CHECK_MS while watch waits, so
// that watch | more ends although no record is written while the inputs stay the same. (A
// pipe that Wine makes of a Unix one tells no state; there the next record tells.) Looked up
// at run time: the image imports only KERNEL32 beside HID, SETUPAPI and msvcrt.
constexpr DWORD READER_CHECK_MS = 100;
// ntddk.h's; winternl.h leaves them out.
constexpr ULONG FILE_PIPE_DISCONNECTED_STATE = 1, FILE_PIPE_CLOSING_STATE = 4;

using QueryInformationFile = decltype(&NtQueryInformationFile);
QueryInformationFile query_information_file;
HANDLE watched_pipe;   // standard output when its state can be read, else null

// Whether the pipe's state could be read, into state.
bool read_pipe_state(HANDLE pipe, ULONG &state)
{
    IO_STATUS_BLOCK status = {};
    FILE_PIPE_LOCAL_INFORMATION information = {};
    if (query_information_file(pipe, &status, &information, sizeof information,
                               FilePipeLocalInformation) < 0)
        return false;
    state = information.NamedPipeState;
    return true;
}

// Standard output, when it is a pipe whose state can be read.
HANDLE pipe_to_watch()
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == INVALID_HANDLE_VALUE || !out || GetFileType(out) != FILE_TYPE_PIPE)
        return nullptr;
    query_information_file = reinterpret_cast<QueryInformationFile>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    ULONG state = 0;
    return query_information_file && read_pipe_state(out, state) ? out : nullptr;
}

bool reader_gone()
{
    ULONG state = 0;
    return watched_pipe && read_pipe_state(watched_pipe, state) &&
           (state == FILE_PIPE_CLOSING_STATE || state == FILE_PIPE_DISCONNECTED_STATE);
}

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

bool start_stop_requests(const char *board, bool watch_reader)
{
    snprintf(no_answer_message, sizeof no_answer_message,
             "kestrum-cli: board %s did not answer\r\n", board);
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    closed_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_event || !closed_event || !SetConsoleCtrlHandler(watch_console_event, TRUE)) {
        print_error("can't take %s, error %lu", STOP_REQUESTS, GetLastError());
        return false;
    }
    watched_pipe = watch_reader ? pipe_to_watch() : nullptr;
    return true;
}

bool stop_requested(uint32_t milliseconds)
{
    if (!watched_pipe)
        return WaitForSingleObject(stop_event, milliseconds) == WAIT_OBJECT_0;
    for (;;) {
        if (reader_gone())
            return true;
        const DWORD slice = milliseconds < READER_CHECK_MS ? milliseconds : READER_CHECK_MS;
        if (WaitForSingleObject(stop_event, slice) == WAIT_OBJECT_0)
            return true;
        milliseconds -= slice;
        if (milliseconds == 0)
            return false;
    }
}

void end_stop_requests()
{
    SetEvent(closed_event);
}

bool write_failed_for_reader(char (&cause)[WRITE_FAILURE_SIZE])
{
    // msvcrt keeps the system's error of the failed write; its errno turns ERROR_NO_DATA,
    // what a pipe without a reader gives, into EINVAL. A write it did not try (no standard
    // output at all) has only its errno.
    const unsigned long error = _doserrno;
    if (error)
        snprintf(cause, sizeof cause, "error %lu", error);
    else
        snprintf(cause, sizeof cause, "%s", strerror(errno));
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
           error == ERROR_PIPE_NOT_CONNECTED;
}
