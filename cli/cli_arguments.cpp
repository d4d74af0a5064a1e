#include "cli_arguments.h"

#include "cli_output.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

enum OptionKind { KIND_NUMBER, KIND_ON_OFF, KIND_FLAG };

constexpr unsigned command_bit(CliCommand command)
{
    return 1u << command;
}

constexpr unsigned BOARD_COMMANDS = command_bit(CLI_CONFIG) | command_bit(CLI_CONFIGURE) |
                                    command_bit(CLI_IO) | command_bit(CLI_WATCH);
constexpr unsigned OUTPUT_COMMANDS = command_bit(CLI_IO) | command_bit(CLI_WATCH);

struct OptionSpec {
    const wchar_t *name;   // without the leading "--"
    unsigned commands;     // command_bit of each command that takes it
    OptionKind kind;
    uint32_t min, max;     // KIND_NUMBER: the values accepted
};

// Indexed by CliOption.
const OptionSpec OPTIONS[OPTION_COUNT] = {
    {L"board", BOARD_COMMANDS, KIND_NUMBER, 0, 0xFFFFFFFF},
    {L"j1-dir", command_bit(CLI_CONFIGURE), KIND_NUMBER, 0, 0xFF},
    {L"j2-dir", command_bit(CLI_CONFIGURE), KIND_NUMBER, 0, 0x0F},
    {L"pullup", command_bit(CLI_CONFIGURE), KIND_ON_OFF, 0, 1},
    {L"j1", OUTPUT_COMMANDS, KIND_NUMBER, 0, 0xFF},
    {L"j2", OUTPUT_COMMANDS, KIND_NUMBER, 0, 0x0F},
    {L"interval", command_bit(CLI_WATCH), KIND_NUMBER, 0, MAX_INTERVAL_MS},
    {L"count", command_bit(CLI_WATCH), KIND_NUMBER, 1, 0xFFFFFFFF},
    {L"csv", command_bit(CLI_WATCH), KIND_FLAG, 0, 1},
};

const struct {
    const wchar_t *name;
    CliCommand command;
} COMMANDS[] = {
    {L"list", CLI_LIST}, {L"config", CLI_CONFIG}, {L"configure", CLI_CONFIGURE},
    {L"io", CLI_IO},     {L"watch", CLI_WATCH},
};

// Writes a usage error into message, with the texts a and b made ASCII for the %s in format;
// always false, so that a parser can return it.
bool usage_error(char *message, size_t size, const char *format, const wchar_t *a = L"",
                 const wchar_t *b = L"")
{
    char a_text[128], b_text[128];
    ascii_text(a, a_text, sizeof a_text);
    ascii_text(b, b_text, sizeof b_text);
    snprintf(message, size, format, a_text, b_text);
    return false;
}

// The value of a digit in base, or -1.
int digit_value(wchar_t c, unsigned base)
{
    int digit = -1;
    if (c >= L'0' && c <= L'9')
        digit = c - L'0';
    else if (c >= L'a' && c <= L'f')
        digit = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F')
        digit = c - L'A' + 10;
    return digit >= 0 && unsigned(digit) < base ? digit : -1;
}

// Reads the value of an option's argument into request; false with a message when it is bad.
bool take_value(CliOption option, const wchar_t *text, CliRequest &request, char *message,
                size_t size)
{
    const OptionSpec &entry = OPTIONS[option];
    if (entry.kind == KIND_ON_OFF) {
        if (wcscmp(text, L"on") != 0 && wcscmp(text, L"off") != 0)
            return usage_error(message, size, "--%s: '%s' is not on or off", entry.name, text);
        request.value[option] = wcscmp(text, L"on") == 0;
        return true;
    }
    const ValueResult result = parse_value(text, entry.max, request.value[option]);
    if (result == VALUE_NOT_A_NUMBER)
        return usage_error(message, size,
                           "--%s: '%s' is not a number (hex 0xA5, binary 0b10100101 or decimal)",
                           entry.name, text);
    if (result == VALUE_OK && request.value[option] >= entry.min)
        return true;
    char format[96];
    // Port values are told in hex, counts and times in decimal.
    snprintf(format, sizeof format,
             entry.max <= 0xFF ? "--%%s: '%%s' is out of range (%u to 0x%02X)"
                              : "--%%s: '%%s' is out of range (%u to %u)",
             unsigned(entry.min), unsigned(entry.max));
    return usage_error(message, size, format, entry.name, text);
}

// Finds the option named by argument ("--name" or "--name=value"); OPTION_COUNT if none.
CliOption find_option(const wchar_t *argument, const wchar_t *&inline_value)
{
    inline_value = nullptr;
    if (wcsncmp(argument, L"--", 2) != 0)
        return OPTION_COUNT;
    const wchar_t *name = argument + 2;
    const wchar_t *equals = wcschr(name, L'=');
    const size_t length = equals ? size_t(equals - name) : wcslen(name);
    for (int option = 0; option < OPTION_COUNT; ++option)
        if (wcslen(OPTIONS[option].name) == length &&
            wcsncmp(OPTIONS[option].name, name, length) == 0) {
            inline_value = equals ? equals + 1 : nullptr;
            return CliOption(option);
        }
    return OPTION_COUNT;
}

// Reads the options after a command.
bool parse_options(int count, wchar_t **arguments, const wchar_t *command_name,
                   CliRequest &request, char *message, size_t size)
{
    for (int i = 0; i < count; ++i) {
        const wchar_t *argument = arguments[i];
        const wchar_t *text = nullptr;
        const CliOption option = find_option(argument, text);
        if (option == OPTION_COUNT)
            return usage_error(message, size,
                               argument[0] == L'-' ? "unknown option '%s'"
                                                   : "unexpected argument '%s'",
                               argument);
        const OptionSpec &entry = OPTIONS[option];
        if (!(entry.commands & command_bit(request.command)))
            return usage_error(message, size, "--%s does not apply to %s", entry.name,
                               command_name);
        if (request.given[option])
            return usage_error(message, size, "--%s is given twice", entry.name);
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
            text = arguments[++i];
        }
        if (!take_value(option, text, request, message, size))
            return false;
    }
    return true;
}

}  // namespace

ValueResult parse_value(const wchar_t *text, uint32_t max, uint32_t &value)
{
    unsigned base = 10;
    if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X'))
        base = 16;
    else if (text[0] == L'0' && (text[1] == L'b' || text[1] == L'B'))
        base = 2;
    const wchar_t *digits = base == 10 ? text : text + 2;
    if (!*digits)
        return VALUE_NOT_A_NUMBER;
    // Every character is checked before the range, so that "0x1FFzz" is told as not a number.
    uint64_t number = 0;
    bool too_large = false;
    for (const wchar_t *c = digits; *c; ++c) {
        const int digit = digit_value(*c, base);
        if (digit < 0)
            return VALUE_NOT_A_NUMBER;
        number = number * base + unsigned(digit);
        if (number > max) {
            too_large = true;
            number = 0;   // keeps the product from wrapping round while the rest is checked
        }
    }
    if (too_large)
        return VALUE_OUT_OF_RANGE;
    value = uint32_t(number);
    return VALUE_OK;
}

bool parse_arguments(int count, wchar_t **arguments, CliRequest &request, char *message,
                     size_t message_size)
{
    memset(&request, 0, sizeof request);
    // --help anywhere asks for the usage text, whatever else the line holds.
    for (int i = 0; i < count; ++i)
        if (wcscmp(arguments[i], L"--help") == 0 || wcscmp(arguments[i], L"-h") == 0) {
            request.command = CLI_HELP;
            return true;
        }
    if (count == 0)
        return usage_error(message, message_size, "no command given");
    if (wcscmp(arguments[0], L"--version") == 0) {
        request.command = CLI_VERSION;
        return count == 1 ||
               usage_error(message, message_size, "unexpected argument '%s'", arguments[1]);
    }
    for (const auto &known : COMMANDS)
        if (wcscmp(arguments[0], known.name) == 0) {
            request.command = known.command;
            if (!parse_options(count - 1, arguments + 1, known.name, request, message,
                               message_size))
                return false;
            if (request.command == CLI_CONFIGURE && !request.given[OPT_J1_DIR] &&
                !request.given[OPT_J2_DIR] && !request.given[OPT_PULLUP])
                return usage_error(message, message_size,
                                   "configure: nothing to change (give --j1-dir, --j2-dir or "
                                   "--pullup)");
            return true;
        }
    const wchar_t *inline_value = nullptr;
    const char *problem = "unknown command '%s'";
    if (find_option(arguments[0], inline_value) != OPTION_COUNT)
        problem = "no command given before '%s'";
    else if (arguments[0][0] == L'-')
        problem = "unknown option '%s'";
    return usage_error(message, message_size, problem, arguments[0]);
}

uint32_t option_or(const CliRequest &request, CliOption option, uint32_t fallback)
{
    return request.given[option] ? request.value[option] : fallback;
}
