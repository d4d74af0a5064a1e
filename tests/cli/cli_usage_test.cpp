// kestrum-cli.exe's command line: every usage error and bad value ends with exit code 2 before
// any board is opened; --help and --version.
#include "cli_board.h"
#include "cli_run.h"

#include <gtest/gtest.h>

namespace {

// Ends the standard error text of each usage error that the tests below compare in full, so a
// changed word or line end here fails nearly all of them.
constexpr char TRY_HELP[] = "Try 'kestrum-cli --help'.\r\n";

// Each case is a whole run of the program, and its exit code, both streams and the text of the
// complaint are compared exactly. The expectations in the loop are EXPECT, not ASSERT, so one
// failing command line does not hide those after it.
TEST(UsageErrors, EachEndsWithTwoAndTheBoardIsNeverOpened)
{
    // Where a command line has more than one thing wrong, the case also fixes which one is told:
    // bare "pulse" lacks both --line and --ms, and --line is named. "--j1=1 --j1 1" counts as
    // given twice although the values agree, so both spellings must reach the same check. Limits
    // are tried one past the edge, as 3600001 for --ms, and 0x100000000 is one more than 32 bits
    // hold.
    const struct {
        // Passed on as one command line, so \"\" stands for an argument that is present but empty,
        // which differs from a missing one: --pullup \"\" is a bad value, while a bare --j1 needs
        // a value.
        const wchar_t *arguments;
        // The middle of the message only; the program's name, the line end and the help hint are
        // added in the comparison.
        const char *message;
    } cases[] = {
        {L"", "no command given"},
        {L"bogus", "unknown command 'bogus'"},
        {L"LIST", "unknown command 'LIST'"},
        {L"--bogus", "unknown option '--bogus'"},
        {L"--board 0 io", "no command given before '--board'"},
        {L"--version io", "unexpected argument 'io'"},
        {L"list extra", "unexpected argument 'extra'"},
        {L"io --bogus", "unknown option '--bogus'"},
        {L"io -j1 1", "unknown option '-j1'"},
        {L"io 5", "unexpected argument '5'"},
        {L"list --board 0", "--board does not apply to list"},
        {L"config --j1 1", "--j1 does not apply to config"},
        {L"config --pullup on", "--pullup does not apply to config"},
        {L"io --csv", "--csv does not apply to io"},
        {L"io --count 1", "--count does not apply to io"},
        {L"io --j1-dir 1", "--j1-dir does not apply to io"},
        {L"configure --j1 1", "--j1 does not apply to configure"},
        {L"configure", "configure: nothing to change (give --j1-dir, --j2-dir or --pullup)"},
        {L"configure --board 0", "configure: nothing to change (give --j1-dir, --j2-dir or --pullup)"},
        {L"io --j1", "--j1 needs a value"},
        {L"watch --interval", "--interval needs a value"},
        {L"io --j1 1 --j1 2", "--j1 is given twice"},
        {L"io --j1=1 --j1 1", "--j1 is given twice"},
        {L"watch --csv --csv", "--csv is given twice"},
        {L"watch --csv=1", "--csv takes no value"},
        {L"configure --pullup yes", "--pullup: 'yes' is not on or off"},
        {L"configure --pullup ON", "--pullup: 'ON' is not on or off"},
        {L"configure --pullup \"\"", "--pullup: '' is not on or off"},
        {L"watch --count 0", "--count: '0' is out of range (1 to 4294967295)"},
        {L"watch --count 0x100000000", "--count: '0x100000000' is out of range (1 to 4294967295)"},
        {L"watch --interval 3600001", "--interval: '3600001' is out of range (0 to 3600000)"},
        {L"config --board a/b", "--board: 'a/b' is not a board's number or name"},
        {L"config --board \"\"", "--board: '' is not a board's number or name"},
        {L"io --board=\xE9", "--board: '?' is not a board's number or name"},
        {L"pulse", "pulse needs --line"},
        {L"pulse --ms 10 --board 0", "pulse needs --line"},
        {L"pulse --line j1.0", "pulse needs --ms"},
        {L"pulse --line", "--line needs a value"},
        {L"pulse --line j1.0 --ms", "--ms needs a value"},
        {L"pulse --line j1.0 --line j1.1 --ms 5", "--line is given twice"},
        {L"pulse --line j1.0 --ms 0", "--ms: '0' is out of range (1 to 3600000)"},
        {L"pulse --line j1.0 --ms 3600001", "--ms: '3600001' is out of range (1 to 3600000)"},
        {L"pulse --line j1.0 --ms=0x100000000",
         "--ms: '0x100000000' is out of range (1 to 3600000)"},
        {L"pulse --line j1.0 --ms -5",
         "--ms: '-5' is not a number (hex 0xA5, binary 0b10100101 or decimal)"},
        {L"pulse --line j1.0 --ms 1s",
         "--ms: '1s' is not a number (hex 0xA5, binary 0b10100101 or decimal)"},
        {L"pulse --line j1.0 --ms 10 --j1 0x100", "--j1: '0x100' is out of range (0 to 0xFF)"},
        {L"pulse --line j2.0 --ms 10 --j2 16", "--j2: '16' is out of range (0 to 0x0F)"},
        {L"pulse --line j1.0 --ms 10 --interval 5", "--interval does not apply to pulse"},
        {L"pulse --line j1.0 --ms 10 --csv", "--csv does not apply to pulse"},
        {L"pulse --line j1.0 --ms 10 --j1-dir 1", "--j1-dir does not apply to pulse"},
        {L"pulse --line j1.0 --ms 10 5", "unexpected argument '5'"},
        {L"io --line j1.0", "--line does not apply to io"},
        {L"watch --ms 5", "--ms does not apply to watch"},
        {L"PULSE --line j1.0 --ms 5", "unknown command 'PULSE'"},
    };
    // Started once, ahead of the loop, so that the count of opens checked after it covers all the
    // runs together.
    ASSERT_TRUE(sim_start("board"));
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "arguments: " << std::wstring(c.arguments).c_str());
        const CliResult result = run_cli_exe(c.arguments);
        // A run that could not start or had to be ended by force gives -1, so 2 also shows that
        // the program ended by itself.
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, std::string("kestrum-cli: ") + c.message + "\r\n" + TRY_HELP);
    }
    EXPECT_EQ(opens_of(), 0u) << "a usage error opened a board";
}

// pulse's line: a port J1 or J2 (either case), a dot and a bit the port has, and nothing else.
TEST(UsageErrors, ABadLineEndsWithTwoAndTheBoardIsNeverOpened)
{
    // The ports differ in width: j1.8 and j2.4 are each one past the last bit. The bit is a single
    // digit, so j1.03 is refused although its number would be in range. The quoted entries carry a
    // space or nothing at all to the program as part of the value, and \xB3 is a superscript
    // three, which must not pass for a digit.
    const wchar_t *const lines[] = {
        L"j1.8", L"j2.4", L"J2.9", L"j3.0", L"j0.0", L"k1.3", L"1.3", L"j1", L"j1.", L"j.3",
        L"j1.10", L"j1.03", L"j1,3", L"j1-3", L"j13", L"J1.3x", L"\"j1.3 \"", L"\" j1.3\"",
        L"\"\"", L"j1.-1", L"j1.a", L"jj.1", L"j1.\xB3",
    };
    ASSERT_TRUE(sim_start("board"));
    for (const wchar_t *line : lines) {
        // --ms is given a valid value, which leaves the line as the only thing to complain of.
        const std::wstring arguments = std::wstring(L"pulse --ms 5 --line ") + line;
        SCOPED_TRACE(testing::Message() << "arguments: " << arguments.c_str());
        const CliResult result = run_cli_exe(arguments);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        std::wstring shown = line;
        // The quotes are for the command line only and do not reach the program, so they are taken
        // off before comparing: \"\" becomes an empty text. front() needs at least one character,
        // so an empty value must be written in the table as two quotes.
        if (shown.front() == L'"')
            shown = shown.substr(1, shown.size() - 2);
        std::string ascii;
        // Printable ASCII, 0x20 to 0x7E, is kept and anything else becomes one '?', so j1.\xB3 is
        // expected as j1.? in the message.
        for (wchar_t c : shown)
            ascii += c >= 0x20 && c < 0x7F ? char(c) : '?';
        EXPECT_EQ(result.err, "kestrum-cli: --line: '" + ascii +
                                  "' is not a line (j1.0 to j1.7, j2.0 to j2.3)\r\n" + TRY_HELP);
    }
    EXPECT_EQ(opens_of(), 0u) << "a bad line opened a board";
}

// Past the edges of each port, in each notation, and what is no number at all.
TEST(UsageErrors, BadValuesEndWithTwoAndTheBoardIsNeverOpened)
{
    const char *const not_a_number = "is not a number (hex 0xA5, binary 0b10100101 or decimal)";
    // Several values would slip through a careless parser: 00256 read as octal is 174, and
    // 4294967296 cut to 32 bits is 0, both within J1's range. Numbers too big for 64 bits must
    // still be told as out of range, not as no number. 0x1FFzz is past the range before its bad
    // letters come, yet is told as not a number, so the whole text has to be checked before the
    // range is.
    const struct {
        const wchar_t *option;
        const wchar_t *value;
        const char *range;   // null: not a number
    } cases[] = {
        {L"--j1", L"256", "0 to 0xFF"},
        {L"--j1", L"0x100", "0 to 0xFF"},
        {L"--j1", L"0b100000000", "0 to 0xFF"},
        {L"--j1", L"00256", "0 to 0xFF"},
        {L"--j1", L"4294967296", "0 to 0xFF"},
        {L"--j1", L"99999999999999999999999999", "0 to 0xFF"},
        {L"--j1", L"0xFFFFFFFFFFFFFFFFFFFF", "0 to 0xFF"},
        {L"--j2", L"16", "0 to 0x0F"},
        {L"--j2", L"0x10", "0 to 0x0F"},
        {L"--j2", L"0b10000", "0 to 0x0F"},
        {L"--j2", L"255", "0 to 0x0F"},
        {L"--j1", L"\"\"", nullptr},
        {L"--j1", L"0x", nullptr},
        {L"--j1", L"0X", nullptr},
        {L"--j1", L"0b", nullptr},
        {L"--j1", L"-1", nullptr},
        {L"--j1", L"+1", nullptr},
        {L"--j1", L"12a", nullptr},
        {L"--j1", L"0xAG", nullptr},
        {L"--j1", L"0x1FFzz", nullptr},
        {L"--j1", L"0b102", nullptr},
        {L"--j1", L"0o17", nullptr},
        {L"--j1", L"1.0", nullptr},
        {L"--j1", L"\" 1\"", nullptr},
        {L"--j1", L"\"1 \"", nullptr},
        {L"--j2", L"x", nullptr},
        {L"--j2", L"0x-1", nullptr},
    };
    ASSERT_TRUE(sim_start("board"));
    for (const auto &c : cases) {
        const std::wstring arguments = std::wstring(L"io ") + c.option + L" " + c.value;
        SCOPED_TRACE(testing::Message() << "arguments: " << arguments.c_str());
        const CliResult result = run_cli_exe(arguments);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.out, "");
        std::wstring shown = c.value;
        if (shown.front() == L'"')
            shown = shown.substr(1, shown.size() - 2);
        // Copies each wide character into a char, which holds as long as the options are plain
        // ASCII. The values are narrowed the same way below, so a non-ASCII value in this table
        // would need the '?' mapping of the line test.
        const std::string option(c.option, c.option + wcslen(c.option));
        // The null range picks the other complaint here; it must not reach the std::string
        // concatenation.
        const std::string complaint =
            c.range ? std::string("is out of range (") + c.range + ")" : not_a_number;
        EXPECT_EQ(result.err, "kestrum-cli: " + option + ": '" +
                                  std::string(shown.begin(), shown.end()) + "' " +
                                  complaint + "\r\n" + TRY_HELP);
    }
    // watch reads its levels the same way, and configure's directions have the same ranges.
    for (const wchar_t *arguments : {L"watch --j1 0x100", L"watch --j2 16 --csv",
                                     L"configure --j1-dir 0x100", L"configure --j2-dir 0x10",
                                     L"configure --j2-dir 0b10000 --pullup on"}) {
        SCOPED_TRACE(testing::Message() << "arguments: " << std::wstring(arguments).c_str());
        const CliResult result = run_cli_exe(arguments);
        EXPECT_EQ(result.exit_code, 2);
        // Looks for the phrase alone, so the limits named in these messages are not compared.
        EXPECT_NE(result.err.find("is out of range"), std::string::npos) << result.err;
    }
    EXPECT_EQ(opens_of(), 0u) << "a bad value opened a board";
}

// What cannot be shown in ASCII is shown as '?'.
TEST(UsageErrors, NonAsciiArgumentsAreToldInAscii)
{
    ASSERT_TRUE(sim_start("board"));
    // The escapes are the fullwidth digits zero and one around a plain x. A parser that took any
    // Unicode digit would read 0x1 and accept it; here both are refused and shown as '?'.
    const CliResult result = run_cli_exe(L"io --j1 \xFF10x\xFF11");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, std::string("kestrum-cli: --j1: '?x?' is not a number (hex 0xA5, "
                                      "binary 0b10100101 or decimal)\r\n") + TRY_HELP);
    EXPECT_EQ(opens_of(), 0u);
}

// Asking for help outranks other errors on the command line: an unknown command or an out-of-range
// --j1 before --help still gives the usage and exit code 0.
TEST(Help, UsageOnStandardOutputWithExitZeroWhereverItIsAsked)
{
    // Each line is searched for separately with its line end, so text added after an option list
    // fails the test, while the order of the lines is not checked.
    const char *const synopsis[] = {
        "  kestrum-cli list\r\n",
        "  kestrum-cli config    [--board N]\r\n",
        "  kestrum-cli configure [--board N] [--j1-dir V] [--j2-dir V] [--pullup on|off]\r\n",
        "  kestrum-cli io        [--board N] [--j1 V] [--j2 V]\r\n",
        "  kestrum-cli watch     [--board N] [--j1 V] [--j2 V] [--interval MS] [--count K] "
        "[--csv]\r\n",
        "  kestrum-cli pulse     [--board N] --line PORT.BIT --ms MS [--j1 V] [--j2 V]\r\n",
        "  kestrum-cli --help | --version\r\n",
    };
    ASSERT_TRUE(sim_start("board"));
    // Keeps the output of the first run, plain --help, as the measure for the others: help asked
    // after a command must be the same text, not one for that command.
    std::string first;
    for (const wchar_t *arguments : {L"--help", L"-h", L"io --help", L"bogus --help",
                                     L"watch --j1 0x100 --help"}) {
        SCOPED_TRACE(testing::Message() << "arguments: " << std::wstring(arguments).c_str());
        const CliResult result = run_cli_exe(arguments);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        // Searching backwards from position 0 can match only at the very start, so this tests that
        // the output begins with the name and version.
        EXPECT_EQ(result.out.rfind("kestrum-cli " KESTRUM_VERSION ": ", 0), 0u) << result.out;
        for (const char *line : synopsis)
            EXPECT_NE(result.out.find(line), std::string::npos) << line;
        if (first.empty())
            first = result.out;
        EXPECT_EQ(result.out, first);
    }
    EXPECT_EQ(opens_of(), 0u);
}

// The output is compared whole, so --version prints this one line and nothing more, unlike help,
// which opens with the same name and version and goes on.
TEST(Help, VersionIsTheProjectVersion)
{
    const CliResult result = run_cli_exe(L"--version");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "kestrum-cli " KESTRUM_VERSION "\r\n");
    EXPECT_EQ(result.err, "");
}

}  // namespace
