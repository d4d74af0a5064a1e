// kestrum-cli's command line, parsed natively under AddressSanitizer and
// UndefinedBehaviorSanitizer: what each usage error says and what a good line asks for (the
// value notations themselves: value_notation_test.cpp).
#include "cli_arguments.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The words of a line, split at spaces; "''" stands for an empty argument.
std::vector<std::string> words_of(const std::string &line)
{
    // Reading with >> skips runs of whitespace and never yields an empty word, which is why an
    // empty argument needs its own mark: "io --j1 ''" gives three words, the last one empty. An
    // empty line gives no words at all.
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        words.push_back(word == "''" ? "" : word);
    return words;
}

// What one call of parse_arguments left behind. Once parse has returned, request.board_text may
// only be compared with nullptr, since the words it pointed into are gone.
struct Parsed {
    bool ok;
    CliRequest request;
    std::string message;
    std::string board_text;   // a copy: request.board_text points into the parsed words
};

// Hands the words to parse_arguments the way main would, but without a program name: the first
// word is already the command, and an empty line is passed with a count of 0.
Parsed parse(const std::string &line)
{
    // The pointers collected below lead straight into these strings, so words must not grow or
    // change until the request has been read. For an empty word, &word[0] is the address of its
    // final NUL, a valid empty C string.
    std::vector<std::string> words = words_of(line);
    std::vector<char *> arguments;
    for (std::string &word : words)
        arguments.push_back(&word[0]);
    Parsed parsed = {};
    // No row expects this text, so a parser that refuses a line without writing a message fails
    // the comparison with "untouched" instead of with stray bytes.
    char message[256] = "untouched";
    parsed.ok = parse_arguments(int(arguments.size()), arguments.data(), parsed.request, message,
                                sizeof message);
    parsed.message = message;
    // A std::string can't be made from a null pointer, and a line without --board leaves it null.
    // The copy has to be taken here, before words is destroyed on return.
    if (parsed.request.board_text)
        parsed.board_text = parsed.request.board_text;
    return parsed;
}

// Each row is one refused line and its exact message, so the rows also fix which error wins when a
// line has several: "io --j1 0x1FFzz" is reported as no number, not as out of range, and a bare
// "pulse" asks for --line before --ms.
TEST(CliArguments, EachUsageErrorSaysWhatIsWrong)
{
    const char *const not_a_number = "is not a number (hex 0xA5, binary 0b10100101 or decimal)";
    // A message that ends in a space is only the start of the expected text; the loop below adds
    // not_a_number to it. The bytes of \xC3\xA9 come back as one question mark each, written \? in
    // the table because two plain ones before a quote would form a trigraph.
    const struct {
        const char *line, *message;
    } cases[] = {
        {"", "no command given"},
        {"bogus", "unknown command 'bogus'"},
        {"LIST", "unknown command 'LIST'"},
        {"--bogus", "unknown option '--bogus'"},
        {"-", "unknown option '-'"},
        {"--", "unknown option '--'"},
        {"--board 0 io", "no command given before '--board'"},
        {"--board=1 io", "no command given before '--board=1'"},
        {"--version io", "unexpected argument 'io'"},
        {"list extra", "unexpected argument 'extra'"},
        {"io --bogus", "unknown option '--bogus'"},
        {"io --boar 1", "unknown option '--boar'"},
        {"io --boardx 1", "unknown option '--boardx'"},
        {"io -j1 1", "unknown option '-j1'"},
        {"io 5", "unexpected argument '5'"},
        {"list --board 0", "--board does not apply to list"},
        {"config --j1 1", "--j1 does not apply to config"},
        {"config --pullup on", "--pullup does not apply to config"},
        {"io --csv", "--csv does not apply to io"},
        {"io --count 1", "--count does not apply to io"},
        {"configure --j1 1", "--j1 does not apply to configure"},
        {"configure", "configure: nothing to change (give --j1-dir, --j2-dir or --pullup)"},
        {"io --j1", "--j1 needs a value"},
        {"io --j1 1 --j1 2", "--j1 is given twice"},
        {"io --j1=1 --j1 1", "--j1 is given twice"},
        {"watch --csv=1", "--csv takes no value"},
        {"watch --csv=", "--csv takes no value"},
        {"configure --pullup yes", "--pullup: 'yes' is not on or off"},
        {"configure --pullup ''", "--pullup: '' is not on or off"},
        {"configure --pullup=", "--pullup: '' is not on or off"},
        {"watch --count 0", "--count: '0' is out of range (1 to 4294967295)"},
        {"watch --interval 3600001", "--interval: '3600001' is out of range (0 to 3600000)"},
        {"config --board a/b", "--board: 'a/b' is not a board's number or name"},
        {"config --board ''", "--board: '' is not a board's number or name"},
        {"io --board=0x1+1", "--board: '0x1+1' is not a board's number or name"},
        {"watch --board \xC3\xA9", "--board: '\?\?' is not a board's number or name"},
        {"io --j1 256", "--j1: '256' is out of range (0 to 0xFF)"},
        {"io --j1 0x100", "--j1: '0x100' is out of range (0 to 0xFF)"},
        {"io --j1 0xFFFFFFFFFFFFFFFFFFFF", "--j1: '0xFFFFFFFFFFFFFFFFFFFF' is out of range (0 to 0xFF)"},
        {"io --j2 0b10000", "--j2: '0b10000' is out of range (0 to 0x0F)"},
        {"configure --j2-dir 16", "--j2-dir: '16' is out of range (0 to 0x0F)"},
        {"io --j1 ''", "--j1: '' "},
        {"io --j1 0x", "--j1: '0x' "},
        {"io --j1 0b", "--j1: '0b' "},
        {"io --j1 -1", "--j1: '-1' "},
        {"io --j1 0x1FFzz", "--j1: '0x1FFzz' "},
        {"io --j1 0b102", "--j1: '0b102' "},
        {"io --j1 1.0", "--j1: '1.0' "},
        {"io --j1 \xC3\xA9", "--j1: '\?\?' "},
        {"pulse", "pulse needs --line"},
        {"pulse --ms 5", "pulse needs --line"},
        {"pulse --line j1.0", "pulse needs --ms"},
        {"pulse --line j1.8 --ms 5", "--line: 'j1.8' is not a line (j1.0 to j1.7, j2.0 to j2.3)"},
        {"pulse --line j2.4 --ms 5", "--line: 'j2.4' is not a line (j1.0 to j1.7, j2.0 to j2.3)"},
        {"pulse --line=j1. --ms 5", "--line: 'j1.' is not a line (j1.0 to j1.7, j2.0 to j2.3)"},
        {"pulse --line j1.03 --ms 5", "--line: 'j1.03' is not a line (j1.0 to j1.7, j2.0 to j2.3)"},
        {"pulse --line '' --ms 5", "--line: '' is not a line (j1.0 to j1.7, j2.0 to j2.3)"},
        {"pulse --line j\xC3\xA9 --ms 5", "--line: 'j\?\?' is not a line (j1.0 to j1.7, j2.0 to j2.3)"},
        {"pulse --line j1.0 --ms 0", "--ms: '0' is out of range (1 to 3600000)"},
        {"pulse --line j1.0 --ms 3600001", "--ms: '3600001' is out of range (1 to 3600000)"},
        {"pulse --line j1.0 --ms 1e3", "--ms: '1e3' "},
        {"pulse --line j1.0 --ms 5 --count 1", "--count does not apply to pulse"},
        {"io --line j1.0", "--line does not apply to io"},
        {"watch --ms 5", "--ms does not apply to watch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "line: " << c.line);
        const Parsed parsed = parse(c.line);
        EXPECT_FALSE(parsed.ok);
        std::string expected = c.message;
        // For "--j1: '0x' " the expected text becomes "--j1: '0x' is not a number (hex 0xA5,
        // ...)". back() needs a non-empty string, so no row may have an empty message.
        if (expected.back() == ' ')
            expected += not_a_number;
        EXPECT_EQ(parsed.message, expected);
    }
}

// Rows give the exact set of options a line sets, with their values after conversion: on and off
// become 1 and 0, --csv becomes 1, and a line of j2 counts on after the eight of j1, so J2.3 is 8
// + 3 = 11. Leading zeros don't mean octal: 00255 is 255. A -h gives help even after an unknown
// command and a value out of range.
TEST(CliArguments, AGoodLineGivesItsCommandAndValues)
{
    const struct {
        const char *line;
        CliCommand command;
        std::vector<std::pair<CliOption, uint32_t>> given;
    } cases[] = {
        {"list", CLI_LIST, {}},
        {"--version", CLI_VERSION, {}},
        {"--help", CLI_HELP, {}},
        {"bogus --j1 0x100 -h", CLI_HELP, {}},
        {"config --board 4294967295", CLI_CONFIG, {{OPT_BOARD, 0xFFFFFFFF}}},
        {"io --j1 0xA5 --j2=0b1010", CLI_IO, {{OPT_J1, 0xA5}, {OPT_J2, 0x0A}}},
        {"io --j1 0XfF --j2 0B1111", CLI_IO, {{OPT_J1, 0xFF}, {OPT_J2, 0x0F}}},
        {"io --j1 00255 --j2 0", CLI_IO, {{OPT_J1, 255}, {OPT_J2, 0}}},
        {"configure --pullup off", CLI_CONFIGURE, {{OPT_PULLUP, 0}}},
        {"configure --pullup=on --j2-dir 0x0F --j1-dir=0", CLI_CONFIGURE,
         {{OPT_PULLUP, 1}, {OPT_J2_DIR, 0x0F}, {OPT_J1_DIR, 0}}},
        {"watch --interval 0 --count 1 --csv", CLI_WATCH,
         {{OPT_INTERVAL, 0}, {OPT_COUNT, 1}, {OPT_CSV, 1}}},
        {"watch --interval=3600000 --count 4294967295", CLI_WATCH,
         {{OPT_INTERVAL, 3600000}, {OPT_COUNT, 0xFFFFFFFF}}},
        {"pulse --line j1.0 --ms 1", CLI_PULSE, {{OPT_LINE, 0}, {OPT_MS, 1}}},
        {"pulse --ms=3600000 --line=J1.7", CLI_PULSE, {{OPT_LINE, 7}, {OPT_MS, 3600000}}},
        {"pulse --line j2.0 --ms 0x1F4 --j1 0 --j2 0b101", CLI_PULSE,
         {{OPT_LINE, 8}, {OPT_MS, 500}, {OPT_J1, 0}, {OPT_J2, 5}}},
        {"pulse --board 2 --line J2.3 --ms 500", CLI_PULSE,
         {{OPT_BOARD, 2}, {OPT_LINE, 11}, {OPT_MS, 500}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "line: " << c.line);
        const Parsed parsed = parse(c.line);
        // A refused line ends the whole test here, rows after it included, because its request is
        // not worth comparing.
        ASSERT_TRUE(parsed.ok) << parsed.message;
        EXPECT_EQ(parsed.request.command, c.command);
        // Starts all false; the options of the row are then marked, so what stays false must not
        // be given.
        bool expected_given[OPTION_COUNT] = {};
        for (const auto &option : c.given) {
            expected_given[option.first] = true;
            EXPECT_EQ(parsed.request.value[option.first], option.second) << option.first;
        }
        // Goes through every option, not just those of the row: "--j2 0" must count as given
        // although its value is 0, and an option left out must not.
        for (int option = 0; option < OPTION_COUNT; ++option)
            EXPECT_EQ(parsed.request.given[option], expected_given[option]) << option;
    }
}

// --board takes a name or a number: the text is kept, and its number when it is one, since
// only the list of boards tells which of them "0001" is.
TEST(CliArguments, ABoardIsGivenByNameOrNumber)
{
    // 4294967295 is the largest 32-bit number; 4294967296 no longer fits and is taken as a name
    // instead of being refused as out of range. In rows that are not numbered, number is a filler
    // and is not compared.
    const struct {
        const char *line;
        const char *text;
        bool numbered;
        uint32_t number;
    } cases[] = {
        {"config", nullptr, false, 0},
        {"config --board 4294967295", "4294967295", true, 0xFFFFFFFF},
        {"config --board 4294967296", "4294967296", false, 0},
        {"io --board 0001", "0001", true, 1},
        {"io --board=0x0A", "0x0A", true, 10},
        {"io --board usb-1-1.2", "usb-1-1.2", false, 0},
        {"watch --board=AB%2Fc_d~1234abcd", "AB%2Fc_d~1234abcd", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "line: " << c.line);
        const Parsed parsed = parse(c.line);
        ASSERT_TRUE(parsed.ok) << parsed.message;
        EXPECT_EQ(parsed.request.given[OPT_BOARD], c.text != nullptr);
        EXPECT_EQ(parsed.request.board_text != nullptr, c.text != nullptr);
        // Without --board there is no text to compare, and comparing a std::string with a null
        // pointer is undefined.
        if (!c.text)
            continue;
        EXPECT_EQ(parsed.board_text, c.text);
        EXPECT_EQ(parsed.request.board_numbered, c.numbered);
        // The value is checked only for a numbered board; for a name this test asks nothing of it.
        if (c.numbered) {
            EXPECT_EQ(parsed.request.value[OPT_BOARD], c.number);
        }
    }
}

}  // namespace
