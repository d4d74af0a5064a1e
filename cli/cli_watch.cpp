#include "cli_commands.h"
#include "cli_output.h"
#include "cli_system.h"

namespace {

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

// Polls every interval milliseconds, counted from the end of one exchange to the start of the
// next as the panel's ticks are, and prints the inputs at the start and on every change. The
// connection is closed before it returns.
int run_watch(const CliRequest &request, kestrum_board *&board)
{
    const uint32_t j1_output = option_or(request, OPT_J1, 0xFF);
    const uint32_t j2_output = option_or(request, OPT_J2, 0x0F);
    const uint32_t interval = option_or(request, OPT_INTERVAL, 100);
    const uint32_t count = option_or(request, OPT_COUNT, 0);   // 0: no end but a stop request
    const bool csv = request.given[OPT_CSV];

    char label[BOARD_LABEL_SIZE];
    board_label(request, label);
    if (!start_stop_requests(label)) {
        kestrum_close(&board);
        return EXIT_SYSTEM;
    }

    int result = EXIT_DONE;
    uint32_t last_j1 = 0, last_j2 = 0;
    for (uint32_t exchanges = 0;;) {
        if (stop_requested(0))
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
        // leaves standard output empty. A record that can't be written ends the watch; when
        // its reader went away (a closed pipe), as Ctrl+C would.
        if ((first && csv && !print_line("time,j1_input,j2_input")) ||
            (changed && !print_inputs(csv, j1_input, j2_input)))
            break;
        if (exchanges == count || stop_requested(interval))
            break;
    }
    kestrum_close(&board);
    end_stop_requests();
    return result;
}
