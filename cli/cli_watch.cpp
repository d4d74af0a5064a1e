#include "cli_watch.h"

#include "cli_commands.h"
#include "cli_output.h"

#include <cstdio>
#include <cstring>

namespace {

// Shared with the console event's thread, which touches nothing else: the board's handle
// stays the polling thread's alone.
HANDLE stop_event;     // set: end the polling
HANDLE closed_event;   // set: the connection is closed, the process may end
char no_answer_message[64];

// Prints one record of the input levels; false when standard output is gone.
bool print_inputs(bool csv, uint32_t j1_input, uint32_t j2_input)
{
    char time[TIMESTAMP_SIZE];
    format_timestamp(time);
    if (csv)
        return print_line("%s,0x%02x,0x%02x", time, unsigned(j1_input), unsigned(j2_input));
    char j1[PORT_VALUE_SIZE], j2[PORT_VALUE_SIZE];
    format_port_value(j1_input, j1);
    format_port_value(j2_input, j2);
    return print_line("%s J1 input: %s J2 input: %s", time, j1, j2);
}

}  // namespace

BOOL WINAPI watch_console_event(DWORD)
{
    SetEvent(stop_event);
    if (WaitForSingleObject(closed_event, STOP_GRACE_MS) == WAIT_OBJECT_0)
        return TRUE;
    // The polling thread is still inside an exchange that the board does not answer, and a
    // synchronous read can't be called off from here. Writing straight to the handle takes
    // no lock of the C runtime that the polling thread might hold.
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), no_answer_message, DWORD(strlen(no_answer_message)),
              &written, nullptr);
    TerminateProcess(GetCurrentProcess(), EXIT_NO_ANSWER);
    return TRUE;
}

// Polls every interval milliseconds, counted from the end of one exchange to the start of the
// next as the panel's ticks are, and prints the inputs at the start and on every change. The
// connection is closed before it returns.
int run_watch(const CliRequest &request, kestrum_board *&board)
{
    const uint32_t j1_output = option_or(request, OPT_J1, 0xFF);
    const uint32_t j2_output = option_or(request, OPT_J2, 0x0F);
    const uint32_t interval = option_or(request, OPT_INTERVAL, 100);
    const uint32_t count = option_or(request, OPT_COUNT, 0);   // 0: no end but Ctrl+C
    const bool csv = request.given[OPT_CSV];

    snprintf(no_answer_message, sizeof no_answer_message,
             "kestrum-cli: board %u did not answer\r\n", board_number(request));
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    closed_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_event || !closed_event || !SetConsoleCtrlHandler(watch_console_event, TRUE)) {
        print_error("can't take Ctrl+C, error %lu", GetLastError());
        return EXIT_NO_BOARD;
    }

    int result = EXIT_DONE;
    uint32_t last_j1 = 0, last_j2 = 0;
    for (uint32_t exchanges = 0;;) {
        if (WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0)
            break;
        uint32_t j1_input = 0, j2_input = 0;
        if (kestrum_exchange(board, j1_output, j2_output, &j1_input, &j2_input) != KESTRUM_OK) {
            result = no_answer(request);
            break;
        }
        const bool first = exchanges == 0;
        const bool changed = first || j1_input != last_j1 || j2_input != last_j2;
        last_j1 = j1_input;
        last_j2 = j2_input;
        ++exchanges;
        // The CSV header comes with the first record, so that a board that never answers
        // leaves standard output empty. A reader that went away (a closed pipe) ends the
        // watch as Ctrl+C would.
        if ((first && csv && !print_line("time,j1_input,j2_input")) ||
            (changed && !print_inputs(csv, j1_input, j2_input)))
            break;
        if (exchanges == count || WaitForSingleObject(stop_event, interval) == WAIT_OBJECT_0)
            break;
    }
    kestrum_close(&board);
    SetEvent(closed_event);
    return result;
}
