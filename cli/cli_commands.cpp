#include "cli_commands.h"

#include "cli_output.h"
#include "cli_system.h"
#include "kestrum.h"

#include <cstdio>
#include <cstdlib>

namespace {

const char USAGE_TEXT[] =
    "kestrum-cli " KESTRUM_VERSION ": the kestrum I/O board from the command line\n"
    "\n"
    "Usage:\n"
    "  kestrum-cli list\n"
    "  kestrum-cli config    [--board N]\n"
    "  kestrum-cli configure [--board N] [--j1-dir V] [--j2-dir V] [--pullup on|off]\n"
    "  kestrum-cli io        [--board N] [--j1 V] [--j2 V]\n"
    "  kestrum-cli watch     [--board N] [--j1 V] [--j2 V] [--interval MS] [--count K] [--csv]\n"
    "  kestrum-cli pulse     [--board N] --line PORT.BIT --ms MS [--j1 V] [--j2 V]\n"
    "  kestrum-cli --help | --version\n"
    "\n"
    "Commands:\n"
    "  list       one line per board: its number, vendor ID, product ID, name and device\n"
    "             path\n"
    "  config     print the board's configuration: line directions and pull-ups\n"
    "  configure  change the configuration; the board takes it after a replug\n"
    "  io         send the output levels once and print the input levels\n"
    "  watch      poll the board; print the input levels at the start and on each change,\n"
    "             until K exchanges, %s\n"
    "  pulse      turn one output line ON (high, its bit set) for MS milliseconds, then OFF\n"
    "             (low, its bit clear); every other line stays at its --j1/--j2 level\n"
    "             throughout (the pulsed line's own bit there is not used).\n"
    "             Refused for a line configured as an input. %s while the\n"
    "             line is on turns it off at once. Prints a line at the start and one at\n"
    "             the end, with the width measured\n"
    "\n"
    "Options:\n"
    "  --board N        the board's number in the list (default 0), or its name\n"
    "  --j1-dir V       J1 line directions, 0 to 0xFF; a set bit makes the line an input\n"
    "  --j2-dir V       J2 line directions, 0 to 0x0F\n"
    "  --pullup on|off  pull-ups on or off\n"
    "  --j1 V           J1 output levels, 0 to 0xFF (default 0xFF)\n"
    "  --j2 V           J2 output levels, 0 to 0x0F (default 0x0F)\n"
    "  --interval MS    milliseconds from the end of one exchange to the next, 0 to 3600000\n"
    "                   (default 100)\n"
    "  --count K        end after K exchanges (default: run until Ctrl+C)\n"
    "  --csv            print time,j1_input,j2_input lines\n"
    "  --line PORT.BIT  the line to pulse: j1.0 to j1.7 or j2.0 to j2.3 (J1.3 as well)\n"
    "  --ms MS          how long the line is on, 1 to 3600000, from the start of the\n"
    "                   exchange that turns it on to the start of the one that turns it off\n"
    "\n"
    "V is hex (0xA5), binary (0b10100101) or decimal (165).\n"
    "\n"
    "Exit codes:\n"
    "  0  done (watch: also ended by %s, or its reader went away; pulse: also\n"
    "     cut short by it, with the line off)\n"
    "  1  no such board, or it could not be opened (in use by another program, say)\n"
    "  2  a usage error or a bad value: nothing was opened (pulse on a line configured as\n"
    "     an input: nothing was sent)\n"
    "  3  the board did not answer\n"
    "  4  the system failed: standard output could not be written, or watch or pulse could\n"
    "     not set up its stop handling";

const char *const TAKES_CONFIGURATION =
    "The board takes this configuration after it has been unplugged and plugged in again.";

// The configuration as three records, J1 first.
void print_config(uint32_t j1_direction, uint32_t j2_direction, uint32_t pullup)
{
    char j1[PORT_VALUE_SIZE], j2[PORT_VALUE_SIZE];
    format_port_value(j1_direction, j1);
    format_port_value(j2_direction, j2);
    print_line("J1 direction: %s", j1);
    print_line("J2 direction: %s", j2);
    // Bit 0 clear is pull-ups on; the other bits tell nothing.
    print_line("Pull-ups: %s", pullup & 1 ? "off" : "on");
}

// Reads entry number of list into path, a buffer of fixed_size bytes or one allocated for a
// longer path (the caller frees it when it is not fixed_path).
int describe_entry(const kestrum_board_list *list, uint32_t number, uint32_t &vendor,
                   uint32_t &product, char *fixed_path, uint32_t fixed_size, char *&path)
{
    uint32_t length = 0;
    path = fixed_path;
    int result = kestrum_describe_listed(list, number, &vendor, &product, path, fixed_size,
                                         &length);
    if (result == KESTRUM_ERROR_BUFFER_TOO_SMALL) {
        path = static_cast<char *>(malloc(length));
        if (!path) {
            path = fixed_path;
            return KESTRUM_ERROR_OUT_OF_MEMORY;
        }
        result = kestrum_describe_listed(list, number, &vendor, &product, path, length, &length);
    }
    return result;
}

// One enumeration for the whole list, so that the numbers printed are those of one moment.
int run_list()
{
    kestrum_board_list *list = nullptr;
    uint32_t count = 0;
    if (kestrum_list_boards(&list, &count) != KESTRUM_OK)
        return EXIT_NO_BOARD;
    char fixed_path[KESTRUM_PATH_SIZE];
    bool printed = true;
    for (uint32_t number = 0; number < count && printed; ++number) {
        uint32_t vendor = 0, product = 0;
        char *path = nullptr;
        if (describe_entry(list, number, vendor, product, fixed_path, sizeof fixed_path, path) ==
            KESTRUM_OK) {
            // A device path is ASCII on Windows; anything else is shown as '?'.
            ascii_from_utf8(path);
            char name[KESTRUM_NAME_SIZE] = "-";
            kestrum_listed_name(list, number, name, sizeof name);
            printed = print_line("%u 0x%04x 0x%04x %s %s", unsigned(number), unsigned(vendor),
                                 unsigned(product), name, path);
        }
        if (path != fixed_path)
            free(path);
    }
    kestrum_free_list(&list);
    return EXIT_DONE;
}

int run_config(const CliRequest &request, kestrum_board *&board)
{
    uint32_t j1_direction = 0, j2_direction = 0, pullup = 0;
    if (kestrum_read_config(board, &j1_direction, &j2_direction, &pullup) != KESTRUM_OK)
        return no_answer(request);
    print_config(j1_direction, j2_direction, pullup);
    return EXIT_DONE;
}

// Reads the configuration, changes what the request gives and writes it back. J2's upper four
// direction bits and the pull-up byte's other bits go back as read, as the panel sends them.
int run_configure(const CliRequest &request, kestrum_board *&board)
{
    uint32_t j1_direction = 0, j2_direction = 0, pullup = 0;
    if (kestrum_read_config(board, &j1_direction, &j2_direction, &pullup) != KESTRUM_OK)
        return no_answer(request, "; nothing was written");
    j1_direction = option_or(request, OPT_J1_DIR, j1_direction);
    if (request.given[OPT_J2_DIR])
        j2_direction = (j2_direction & 0xF0) | request.value[OPT_J2_DIR];
    // The panel's pull-up box stores exactly 0 (on) or 1 (off).
    if (request.given[OPT_PULLUP])
        pullup = request.value[OPT_PULLUP] ? 0 : 1;
    if (kestrum_write_config(board, j1_direction, j2_direction, pullup) != KESTRUM_OK)
        return no_answer(request, "; the configuration may not have been written");
    print_config(j1_direction, j2_direction, pullup);
    print_line("%s", TAKES_CONFIGURATION);
    return EXIT_DONE;
}

int run_io(const CliRequest &request, kestrum_board *&board)
{
    uint32_t j1_input = 0, j2_input = 0;
    if (kestrum_exchange(board, option_or(request, OPT_J1, 0xFF), option_or(request, OPT_J2, 0x0F),
                         &j1_input, &j2_input) != KESTRUM_OK)
        return no_answer(request);
    char j1[PORT_VALUE_SIZE], j2[PORT_VALUE_SIZE];
    format_port_value(j1_input, j1);
    format_port_value(j2_input, j2);
    print_line("J1 input: %s", j1);
    print_line("J2 input: %s", j2);
    return EXIT_DONE;
}

// Whether text, in the platform's characters, is exactly the ASCII name.
bool is_name(const PathChar *text, const char *name)
{
    for (; *name; ++text, ++name)
        if (*text != PathChar(*name))
            return false;
    return !*text;
}

// The entry of the list that the request names: the board whose name is --board's text, else
// the board of that number (counted from 0 in discovery order), 0 when none is given. count
// when the text is neither.
uint32_t requested_entry(const CliRequest &request, const kestrum_board_list *list,
                         uint32_t count)
{
    if (!request.board_text)
        return 0;
    for (uint32_t index = 0; index < count; ++index) {
        char name[KESTRUM_NAME_SIZE];
        if (kestrum_listed_name(list, index, name, sizeof name) == KESTRUM_OK &&
            is_name(request.board_text, name))
            return index;
    }
    return request.board_numbered ? request.value[OPT_BOARD] : count;
}

// Opens the board that the request names into board; EXIT_DONE, or EXIT_NO_BOARD with the
// reason told on standard error. The board is opened by the path that the one enumeration
// gave, so the board reported is the board opened.
int open_board(const CliRequest &request, kestrum_board *&board)
{
    char label[BOARD_LABEL_SIZE];
    board_label(request, label);
    kestrum_board_list *list = nullptr;
    uint32_t found = 0;
    if (kestrum_list_boards(&list, &found) != KESTRUM_OK) {
        print_error("board %s could not be opened", label);
        return EXIT_NO_BOARD;
    }
    const uint32_t number = requested_entry(request, list, found);
    char fixed_path[KESTRUM_PATH_SIZE] = "?";
    char *path = nullptr;
    uint32_t vendor = 0, product = 0;
    int result = describe_entry(list, number, vendor, product, fixed_path, sizeof fixed_path, path);
    kestrum_free_list(&list);
    if (result == KESTRUM_OK) {
        result = kestrum_open_path(path, &board);
        // Listed a moment ago: a board that is no longer there is one that failed to open.
        if (result == KESTRUM_ERROR_NO_SUCH_BOARD)
            result = KESTRUM_ERROR_OPEN_FAILED;
    }
    if (result != KESTRUM_OK && path)
        ascii_from_utf8(path);
    if (result == KESTRUM_ERROR_NO_SUCH_BOARD)
        print_error("there is no board %s (%u found)", label, unsigned(found));
    else if (result == KESTRUM_ERROR_NO_ACCESS)
        print_error("board %s could not be opened: no permission to read and write %s; %s",
                    label, path, NO_ACCESS_ADVICE);
    else if (result == KESTRUM_ERROR_IN_USE)
        print_error("board %s is in use by another program", label);
    else if (result != KESTRUM_OK)
        print_error("board %s could not be opened", label);
    if (path && path != fixed_path)
        free(path);
    return result == KESTRUM_OK ? EXIT_DONE : EXIT_NO_BOARD;
}

// Runs a command on the board the request names, and closes it whatever the command gave (a
// command that closed it already leaves nothing to close).
int run_on_board(const CliRequest &request,
                 int (*command)(const CliRequest &, kestrum_board *&))
{
    kestrum_board *board = nullptr;
    const int opened = open_board(request, board);
    if (opened != EXIT_DONE)
        return opened;
    const int result = command(request, board);
    kestrum_close(&board);
    return result;
}

int run_command(const CliRequest &request)
{
    switch (request.command) {
    case CLI_HELP:
        print_line(USAGE_TEXT, STOP_REQUESTS, STOP_REQUESTS, STOP_REQUESTS);
        return EXIT_DONE;
    case CLI_VERSION:
        print_line("kestrum-cli %s", KESTRUM_VERSION);
        return EXIT_DONE;
    case CLI_LIST:
        return run_list();
    case CLI_CONFIG:
        return run_on_board(request, run_config);
    case CLI_CONFIGURE:
        return run_on_board(request, run_configure);
    case CLI_IO:
        return run_on_board(request, run_io);
    case CLI_WATCH:
        return run_on_board(request, run_watch);
    case CLI_PULSE:
        return run_on_board(request, run_pulse);
    }
    return EXIT_USAGE;
}

// A command's exit code once it has printed what it could. Output that did not reach standard
// output fails a command that had nothing else go wrong, told on standard error unless the
// reader went away: whoever closed the pipe is not waiting to hear of it. watch's output has
// no end of its own and its reader may stop reading at any record, so for watch a reader that
// went away is a stop request, not a failure.
int after_output(const CliRequest &request, int result)
{
    const OutputState state = output_state();
    if (state == OUTPUT_FAILED)
        print_error("standard output could not be written: %s", output_failure());
    if (state == OUTPUT_WRITTEN || result != EXIT_DONE ||
        (state == OUTPUT_READER_GONE && request.command == CLI_WATCH))
        return result;
    return EXIT_SYSTEM;
}

}  // namespace

void board_label(const CliRequest &request, char (&label)[BOARD_LABEL_SIZE])
{
    if (request.board_text)
        ascii_text(request.board_text, label, sizeof label);
    else
        snprintf(label, sizeof label, "0");
}

int no_answer(const CliRequest &request, const char *consequence)
{
    char label[BOARD_LABEL_SIZE];
    board_label(request, label);
    print_error("board %s did not answer%s", label, consequence);
    return EXIT_NO_ANSWER;
}

int run_cli(int count, PathChar **arguments)
{
    CliRequest request;
    char message[256];
    if (!parse_arguments(count, arguments, request, message, sizeof message)) {
        print_error("%s", message);
        fputs("Try 'kestrum-cli --help'.\n", stderr);
        return EXIT_USAGE;
    }
    return after_output(request, run_command(request));
}
