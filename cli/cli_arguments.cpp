/*
 * Turns the argument array into a CliRequest in one pass, opening no board and printing nothing.
 * parse_arguments settles help and version first, then matches the command and hands the remaining
 * arguments to parse_options. That looks each one up in the OPTIONS table through find_option,
 * checks it against the command, and has take_value convert its text. The first error writes its
 * message and sends false up through every caller, leaving the request partly filled, so its
 * fields count only after a true return.
 */
#include "cli_arguments.h"

#include "cli_output.h"
#include "value_notation.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// KIND_FLAG is dealt with in parse_options and does not reach take_value, where KIND_NUMBER is
// what remains once the other kinds have returned.
enum OptionKind { KIND_NUMBER, KIND_ON_OFF, KIND_FLAG, KIND_BOARD, KIND_LINE };

// One bit per command lets a single mask say which commands take an option. The shift needs
// enumerators below the width of unsigned; CLI_PULSE is 7, giving 0x80.
constexpr unsigned command_bit(CliCommand command)
{
    return 1u << command;
}

// Bits 3 to 7, 0xF8 in all. CLI_LIST is left out, so "list --board 0" is refused.
constexpr unsigned BOARD_COMMANDS = command_bit(CLI_CONFIG) | command_bit(CLI_CONFIGURE) |
                                    command_bit(CLI_IO) | command_bit(CLI_WATCH) |
                                    command_bit(CLI_PULSE);
constexpr unsigned OUTPUT_COMMANDS =
    command_bit(CLI_IO) | command_bit(CLI_WATCH) | command_bit(CLI_PULSE);

// A new option needs its enumerator and its table row at the same position. A row missing at the
// end would leave a null name, which find_option would read through.
struct OptionSpec {
    const char *name;      // without the leading "--"
    unsigned commands;     // command_bit of each command that takes it
    OptionKind kind;
    // KIND_BOARD uses max too, as the bound when its text is read as a number. The range of
    // KIND_LINE is checked by read_line instead.
    uint32_t min, max;     // KIND_NUMBER: the values accepted
};

// Indexed by CliOption.
const OptionSpec OPTIONS[OPTION_COUNT] = {
    {"board", BOARD_COMMANDS, KIND_BOARD, 0, 0xFFFFFFFF},
    {"j1-dir", command_bit(CLI_CONFIGURE), KIND_NUMBER, 0, 0xFF},
    {"j2-dir", command_bit(CLI_CONFIGURE), KIND_NUMBER, 0, 0x0F},
    {"pullup", command_bit(CLI_CONFIGURE), KIND_ON_OFF, 0, 1},
    {"j1", OUTPUT_COMMANDS, KIND_NUMBER, 0, 0xFF},
    {"j2", OUTPUT_COMMANDS, KIND_NUMBER, 0, 0x0F},
    {"interval", command_bit(CLI_WATCH), KIND_NUMBER, 0, MAX_INTERVAL_MS},
    {"count", command_bit(CLI_WATCH), KIND_NUMBER, 1, 0xFFFFFFFF},
    {"csv", command_bit(CLI_WATCH), KIND_FLAG, 0, 1},
    {"line", command_bit(CLI_PULSE), KIND_LINE, 0, LINES_PER_J1 + LINES_PER_J2 - 1},
    {"ms", command_bit(CLI_PULSE), KIND_NUMBER, 1, MAX_PULSE_MS},
};

// Help and version have no row because parse_arguments answers them before it searches here. The
// name also goes into the "does not apply to" message.
const struct {
    const char *name;
    CliCommand command;
} COMMANDS[] = {
    {"list", CLI_LIST}, {"config", CLI_CONFIG}, {"configure", CLI_CONFIGURE},
    {"io", CLI_IO},     {"watch", CLI_WATCH}, {"pulse", CLI_PULSE},
};

// Writes a usage error into message; always false, so that a parser can return it.
__attribute__((format(printf, 3, 4))) bool usage_error(char *message, size_t size,
                                                       const char *format, ...)
{
    va_list values;
    va_start(values, format);
    // Cuts a message that is too long to size and still ends it with a null.
    vsnprintf(message, size, format, values);
    va_end(values);
    return false;
}

// An argument as a usage error shows it: ASCII, each other character as '?', cut short.
struct Shown {
    // The buffer lives in the object, so a temporary Shown serves as a printf argument: it lasts
    // until the whole call to usage_error has finished.
    char text[128];
    explicit Shown(const PathChar *argument) { ascii_text(argument, text, sizeof text); }
};

// Whether text is exactly word.
bool text_is(const PathChar *text, const char *word)
{
    // A text shorter than word stops here, as its terminator differs from the next character of
    // word, so nothing past the end is read.
    for (; *word; ++text, ++word)
        if (*text != PathChar(*word))
            return false;
    return !*text;
}

// Whether the first length characters of text are exactly word.
bool starts_as(const PathChar *text, size_t length, const char *word)
{
    size_t i = 0;
    for (; i < length && word[i]; ++i)
        if (text[i] != PathChar(word[i]))
            return false;
    // Both must end together. With "j1" typed, the row "j1-dir" matches for two characters but has
    // more to come, so the search goes on to "j1".
    return i == length && !word[i];
}

// A whole argument as a value in one of the notations, from 0 to max.
ValueResult read_argument_value(const PathChar *text, uint32_t max, uint32_t &value)
{
    size_t length = 0;
    while (text[length])
        ++length;
    return read_value(text, length, max, value);
}

// A line as PORT.BIT, "j1.0" to "j1.7" or "j2.0" to "j2.3", the port's letter in either case
// as the panel and the records write it ("J1"); false when text is none.
bool read_line(const PathChar *text, uint32_t &line)
{
    // The tests run left to right and stop at the first mismatch, so a short text such as "j1" is
    // not read past its terminator. Digits 8 and 9 pass here and are refused by the bit limits
    // below.
    if ((text[0] != 'j' && text[0] != 'J') || (text[1] != '1' && text[1] != '2') ||
        text[2] != '.' || text[3] < '0' || text[3] > '9' || text[4])
        return false;
    const uint32_t bit = uint32_t(text[3] - '0');
    if (text[1] == '1') {
        line = bit;
        return bit < LINES_PER_J1;
    }
    // "j2.3" gives 8 + 3 = 11. The line is stored before the limit is tested, so "j2.7" leaves 15
    // there with a false result; the result decides.
    line = LINES_PER_J1 + bit;
    return bit < LINES_PER_J2;
}

// Reads the value of an option's argument into request; false with a message when it is bad.
bool take_value(CliOption option, const PathChar *text, CliRequest &request, char *message,
                size_t size)
{
    const OptionSpec &entry = OPTIONS[option];
    if (entry.kind == KIND_ON_OFF) {
        if (!text_is(text, "on") && !text_is(text, "off"))
            return usage_error(message, size, "--%s: '%s' is not on or off", entry.name,
                               Shown(text).text);
        request.value[option] = text_is(text, "on");
        return true;
    }
    if (entry.kind == KIND_BOARD) {
        // A name, or a number; which of them only the list of boards can tell ("0001").
        if (!*text || !could_be_board_name(text))
            return usage_error(message, size, "--%s: '%s' is not a board's number or name",
                               entry.name, Shown(text).text);
        // Keeps a pointer into the argument, not a copy, so the arguments must outlive the
        // request.
        request.board_text = text;
        // Text that does not read as a number is no error here: it leaves board_numbered false,
        // and the text can then match only as a name.
        request.board_numbered =
            read_argument_value(text, entry.max, request.value[option]) == VALUE_OK;
        return true;
    }
    if (entry.kind == KIND_LINE) {
        if (read_line(text, request.value[option]))
            return true;
        return usage_error(message, size, "--%s: '%s' is not a line (j1.0 to j1.7, j2.0 to j2.3)",
                           entry.name, Shown(text).text);
    }
    const ValueResult result = read_argument_value(text, entry.max, request.value[option]);
    if (result == VALUE_NOT_A_NUMBER)
        return usage_error(message, size,
                           "--%s: '%s' is not a number (hex 0xA5, binary 0b10100101 or decimal)",
                           entry.name, Shown(text).text);
    // A number that reads well but lies below min falls through to the range message: "--count 0"
    // reports 1 to 4294967295.
    if (result == VALUE_OK && request.value[option] >= entry.min)
        return true;
    // Port values are told in hex, counts and times in decimal.
    if (entry.max <= 0xFF)
        return usage_error(message, size, "--%s: '%s' is out of range (%u to 0x%02X)",
                           entry.name, Shown(text).text, unsigned(entry.min), unsigned(entry.max));
    return usage_error(message, size, "--%s: '%s' is out of range (%u to %u)", entry.name,
                       Shown(text).text, unsigned(entry.min), unsigned(entry.max));
}

// Finds the option named by argument ("--name" or "--name=value"); OPTION_COUNT if none.
CliOption find_option(const PathChar *argument, const PathChar *&inline_value)
{
    inline_value = nullptr;
    // A lone "-" fails on its terminator. A bare "--" passes but has an empty name, which matches
    // no row.
    if (argument[0] != '-' || argument[1] != '-')
        return OPTION_COUNT;
    const PathChar *name = argument + 2;
    size_t length = 0;
    while (name[length] && name[length] != '=')
        ++length;
    for (int option = 0; option < OPTION_COUNT; ++option)
        if (starts_as(name, length, OPTIONS[option].name)) {
            // "--j1=0xA5" points at "0xA5", and "--j1" gives null, which means the value is the
            // next argument. "--j1=" gives an empty text, not null, so the next argument is left
            // alone.
            inline_value = name[length] ? name + length + 1 : nullptr;
            return CliOption(option);
        }
    return OPTION_COUNT;
}

// Reads the options after a command.
bool parse_options(int count, PathChar **arguments, const char *command_name,
                   CliRequest &request, char *message, size_t size)
{
    for (int i = 0; i < count; ++i) {
        const PathChar *argument = arguments[i];
        const PathChar *text = nullptr;
        const CliOption option = find_option(argument, text);
        if (option == OPTION_COUNT)
            return usage_error(message, size,
                               argument[0] == '-' ? "unknown option '%s'"
                                                  : "unexpected argument '%s'",
                               Shown(argument).text);
        const OptionSpec &entry = OPTIONS[option];
        // Tested before the value is looked at, so an option of another command is reported as
        // such even when its value is missing or bad.
        if (!(entry.commands & command_bit(request.command)))
            return usage_error(message, size, "--%s does not apply to %s", entry.name,
                               command_name);
        if (request.given[option])
            return usage_error(message, size, "--%s is given twice", entry.name);
        // Records the option apart from its value, since 0 is a valid value for many options.
        request.given[option] = true;
        if (entry.kind == KIND_FLAG) {
            if (text)
                return usage_error(message, size, "--%s takes no value", entry.name);
            request.value[option] = 1;
            continue;
        }
        if (!text) {
            if (i + 1 == count)
                return usage_error(message, size, "--%s needs a value", entry.name);
            // Takes the next argument whatever it begins with, and steps i so that the loop does
            // not read it again as an option.
            text = arguments[++i];
        }
        if (!take_value(option, text, request, message, size))
            return false;
    }
    return true;
}

}  // namespace

bool parse_arguments(int count, PathChar **arguments, CliRequest &request, char *message,
                     size_t message_size)
{
    // Clears the given flags and board_text, which later code relies on to tell what was left out.
    // It also makes command CLI_HELP, the zero enumerator, so a failed parse can't be told from
    // command.
    memset(&request, 0, sizeof request);
    // --help anywhere asks for the usage text, whatever else the line holds.
    for (int i = 0; i < count; ++i)
        if (text_is(arguments[i], "--help") || text_is(arguments[i], "-h")) {
            // The options are not parsed, so even a line with errors in it gives help.
            request.command = CLI_HELP;
            return true;
        }
    if (count == 0)
        return usage_error(message, message_size, "no command given");
    if (text_is(arguments[0], "--version")) {
        request.command = CLI_VERSION;
        return count == 1 || usage_error(message, message_size, "unexpected argument '%s'",
                                         Shown(arguments[1]).text);
    }
    for (const auto &known : COMMANDS)
        if (text_is(arguments[0], known.name)) {
            // Must be set before parse_options, which tests each option against request.command.
            request.command = known.command;
            if (!parse_options(count - 1, arguments + 1, known.name, request, message,
                               message_size))
                return false;
            // Checked after all options are read, since they may come in any order. "configure
            // --board 1" alone is refused here.
            if (request.command == CLI_CONFIGURE && !request.given[OPT_J1_DIR] &&
                !request.given[OPT_J2_DIR] && !request.given[OPT_PULLUP])
                return usage_error(message, message_size,
                                   "configure: nothing to change (give --j1-dir, --j2-dir or "
                                   "--pullup)");
            // With both options missing, --line is the one reported.
            if (request.command == CLI_PULSE && !request.given[OPT_LINE])
                return usage_error(message, message_size, "pulse needs --line");
            if (request.command == CLI_PULSE && !request.given[OPT_MS])
                return usage_error(message, message_size, "pulse needs --ms");
            return true;
        }
    const PathChar *inline_value = nullptr;
    const Shown shown(arguments[0]);
    // The command must come first. "--j1 5 io" names a known option and is told that the command
    // is missing, "--foo" is an unknown option, and "oi" an unknown command.
    if (find_option(arguments[0], inline_value) != OPTION_COUNT)
        return usage_error(message, message_size, "no command given before '%s'", shown.text);
    if (arguments[0][0] == '-')
        return usage_error(message, message_size, "unknown option '%s'", shown.text);
    return usage_error(message, message_size, "unknown command '%s'", shown.text);
}

// Empty text passes, so take_value tests for that itself.
bool could_be_board_name(const PathChar *text)
{
    for (; *text; ++text) {
        const PathChar c = *text;
        // Plain range comparisons keep the locale out of it and work for any character value,
        // where isalnum is defined only for unsigned char values and EOF.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '%' || c == '~'))
            return false;
    }
    return true;
}

uint32_t option_or(const CliRequest &request, CliOption option, uint32_t fallback)
{
    // The flag decides, not the value: with a fallback of 0xFF, "--j1 0" gives 0 and no --j1 gives
    // 0xFF.
    return request.given[option] ? request.value[option] : fallback;
}
