// kestrum-cli.exe pulse against the simulated board: the exchanges it makes (the line on, then
// off, the other lines at the levels given), its width timed from the start of the first
// exchange and not from its end, a line configured as an input refused, a board that does not
// answer, and Ctrl+C while the line is on.
#include "cli_board.h"
#include "cli_run.h"
#include "process_figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

const std::vector<uint8_t> READ_CONFIG = command_report({0xF8});

std::vector<uint8_t> port_io(uint8_t j1, uint8_t j2)
{
    return command_report({0x20, 0x01, j1, 0x02, j2});
}

std::string port_value(uint8_t value)
{
    char text[32];
    snprintf(text, sizeof text, "0x%02x(", value);
    std::string shown = text;
    for (int bit = 7; bit >= 0; --bit)
        shown += value >> bit & 1 ? '1' : '0';
    return shown + ")";
}

std::string levels(uint8_t j1, uint8_t j2)
{
    return "J1 output: " + port_value(j1) + " J2 output: " + port_value(j2);
}

// The two records, each after its 23-character timestamp.
struct PulseLines {
    std::string start, end;
    double width_ms;   // as the end record tells it, -1 when it tells none
};

PulseLines pulse_lines(const std::string &out)
{
    PulseLines lines = {"", "", -1};
    const size_t first = out.find("\r\n");
    if (first == std::string::npos || out.size() < first + 2 + 24)
        return lines;
    const size_t second = out.find("\r\n", first + 2);
    if (second != out.size() - 2 || first < 24)
        return lines;
    lines.start = out.substr(24, first - 24);
    lines.end = out.substr(first + 2 + 24, second - first - 2 - 24);
    const size_t after = lines.end.find(" off after ");
    if (after != std::string::npos)
        lines.width_ms = atof(lines.end.c_str() + after + 11);
    return lines;
}

// Under load Wine's console host was seen to refuse the attach once (error 6), with nothing
// typed: typing again, a bounded number of times, is harmless.
bool type_ctrl_c_until_taken(const ChildProgram &child)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (type_ctrl_c(child))
            return true;
        Sleep(50);
    }
    return false;
}

void expect_closed(int board = 0)
{
    EXPECT_EQ(sim_wait_open_handles(0, board), 0) << "a handle was left open";
    const std::vector<SimEvent> record = sim_record(board);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.back().kind, SimEvent::Close);
}

// Each port, its edge lines, the case of the port's letter, the levels given or io's; J2's upper
// four direction bits, which are no lines, set on the board.
TEST(PulseCommand, TurnsTheLineOnThenOffAndLeavesTheOtherLinesAtTheirLevels)
{
    const struct {
        const wchar_t *arguments;
        const char *line;
        uint8_t j1_on, j2_on, j1_off, j2_off;
    } cases[] = {
        {L"--line j1.3 --ms 30", "J1.3", 0xFF, 0x0F, 0xF7, 0x0F},
        {L"--line J1.0 --ms 30 --j1 0 --j2 0", "J1.0", 0x01, 0x00, 0x00, 0x00},
        {L"--line j1.7 --ms 30 --j1 0x5A --j2 5", "J1.7", 0xDA, 0x05, 0x5A, 0x05},
        {L"--j2 0b0011 --line j2.3 --j1 0xA5 --ms 30", "J2.3", 0xA5, 0x0B, 0xA5, 0x03},
        {L"--line=j2.0 --ms=30 --j2 0x0F --board 0", "J2.0", 0xFF, 0x0F, 0xFF, 0x0E},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.arguments).c_str());
        ASSERT_TRUE(sim_start("board j1dir=0x00 j2dir=0xF0"));
        const CliResult result = run_cli_exe(std::wstring(L"pulse ") + c.arguments);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(reports_sent(0), (std::vector<std::vector<uint8_t>>{
                                       READ_CONFIG, port_io(c.j1_on, c.j2_on),
                                       port_io(c.j1_off, c.j2_off)}));
        const PulseLines lines = pulse_lines(result.out);
        EXPECT_EQ(lines.start, std::string(c.line) + " on for 30 ms: " + levels(c.j1_on, c.j2_on))
            << result.out;
        const std::string off = std::string(c.line) + " off after ";
        EXPECT_EQ(lines.end.substr(0, off.size()), off) << result.out;
        EXPECT_NE(lines.end.find(" ms: " + levels(c.j1_off, c.j2_off)), std::string::npos)
            << result.out;
        const SimBoardState state = sim_state(0);
        EXPECT_EQ(state.j1_output, c.j1_off);
        EXPECT_EQ(state.j2_output, c.j2_off);
        expect_closed();
    }
}

// The board answers each report after delay_ms: the line goes off ms after the report that
// turned it on, not ms after that report's answer, nor before ms has passed.
TEST(PulseCommand, WidthIsTimedFromTheStartOfTheFirstExchange)
{
    // The board notes a report when it arrives, and on a loaded machine the first may be held
    // up on its way more than the second (22 ms was seen): the board's gap tells gross errors
    // only, the program's own measure that the line was not let go early.
    constexpr int64_t TRANSIT_US = 100000;
    const struct {
        int delay_ms, ms;
    } cases[] = {{0, 1}, {0, 250}, {300, 400}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "delay_ms " << c.delay_ms << ", ms " << c.ms);
        ASSERT_TRUE(sim_start(("board j1dir=0 delay_ms=" + std::to_string(c.delay_ms)).c_str()));
        const CliResult result = run_cli_exe(L"pulse --line j1.0 --ms " + std::to_wstring(c.ms));
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const std::vector<SimEvent> outputs = sim_outputs(0);
        ASSERT_EQ(outputs.size(), 3u);
        const int64_t gap_us = outputs[2].time_us - outputs[1].time_us;
        EXPECT_GE(gap_us, int64_t(c.ms) * 1000 - TRANSIT_US);
        // Timed from the exchange's end, it would be ms + delay_ms at least.
        EXPECT_LT(gap_us, (int64_t(c.ms) + std::max(c.delay_ms / 2, 100)) * 1000);
        // The width told is the program's own measure of the same gap.
        const double told = pulse_lines(result.out).width_ms;
        EXPECT_GE(told, double(c.ms)) << result.out;
        EXPECT_LT(told, (gap_us + TRANSIT_US) / 1000.0) << result.out;
    }
}

TEST(PulseCommand, LineConfiguredAsAnInputIsRefusedWithTwoAndNothingSent)
{
    const struct {
        const char *board;
        const wchar_t *line;
        const char *refused;   // the line as the message names it; null: it is pulsed
    } cases[] = {
        {"board j1dir=0x08 j2dir=0x00", L"j1.3", "J1.3"},
        {"board j1dir=0xF7 j2dir=0x0F", L"j1.3", nullptr},
        {"board j1dir=0x00 j2dir=0x02", L"J2.1", "J2.1"},
        {"board j1dir=0xFF j2dir=0xFD", L"j2.1", nullptr},
        {"board j1dir=0x02 j2dir=0x00", L"j2.1", nullptr},
        {"board j1dir=0x01 j2dir=0x10", L"j1.0", "J1.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.board << ", " << std::wstring(c.line).c_str());
        ASSERT_TRUE(sim_start(c.board));
        const CliResult result = run_cli_exe(std::wstring(L"pulse --ms 5 --line ") + c.line);
        if (c.refused) {
            EXPECT_EQ(result.exit_code, 2);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, std::string("kestrum-cli: ") + c.refused +
                                      " of board 0 is configured as an input; nothing was "
                                      "sent\r\n");
            EXPECT_EQ(reports_sent(0), std::vector<std::vector<uint8_t>>{READ_CONFIG});
        } else {
            EXPECT_EQ(result.exit_code, 0) << result.err;
            EXPECT_EQ(reports_sent(0).size(), 3u);
        }
        expect_closed();
    }
}

// A board whose replies come a byte short, and one unplugged while the line is on: each ends
// with exit code 3 and tells what became of the line.
TEST(PulseCommand, BoardThatDoesNotAnswerEndsWithThree)
{
    // The configuration is read before anything is sent: unanswered, nothing more is.
    ASSERT_TRUE(sim_start("board j1dir=0x00 short_read=1"));
    const CliResult unread = run_cli_exe(L"pulse --line j1.1 --ms 3600000");
    EXPECT_EQ(unread.exit_code, 3);
    EXPECT_EQ(unread.out, "");
    EXPECT_EQ(unread.err, "kestrum-cli: board 0 did not answer; nothing was sent\r\n");
    EXPECT_EQ(reports_sent(0), std::vector<std::vector<uint8_t>>{READ_CONFIG});
    EXPECT_EQ(sim_wait_open_handles(0), 0);

    ASSERT_TRUE(sim_start("board j1dir=0x00"));
    ChildProgram child;
    ASSERT_TRUE(start_cli(child, L"pulse --line j1.1 --ms 500"));
    ASSERT_TRUE(sim_wait_outputs(2, 0, 10000));
    sim_command("unplug 0");
    const CliResult unplugged = finish_cli(child);
    EXPECT_EQ(unplugged.exit_code, 3);
    EXPECT_EQ(unplugged.err, "kestrum-cli: board 0 did not answer; J1.1 may still be on\r\n");
    EXPECT_EQ(reports_sent(0), (std::vector<std::vector<uint8_t>>{READ_CONFIG,
                                                                 port_io(0xFF, 0x0F)}));
    // The start's record alone.
    EXPECT_NE(unplugged.out.find(" J1.1 on for 500 ms: "), std::string::npos) << unplugged.out;
    EXPECT_EQ(unplugged.out.find("\r\n"), unplugged.out.size() - 2) << unplugged.out;
}

// Ctrl+C typed once the board has the line on (as its record shows): the line goes off at once,
// exit code 0, the connection closed. (Ctrl+Break and a closed console:
// cli_console_event_test.cpp.)
TEST(PulseCommand, CtrlCWhileTheLineIsOnTurnsItOffAtOnceWithZero)
{
    ASSERT_TRUE(sim_start("board j1dir=0x00"));
    ChildProgram child;
    ASSERT_TRUE(start_cli(child, L"pulse --line j1.4 --ms 3600000 --j1 0x01", CLI_OWN_CONSOLE));
    ASSERT_TRUE(sim_wait_outputs(2, 0, 10000));
    ASSERT_EQ(reports_sent(0).back(), port_io(0x11, 0x0F)) << "the line is not on";
    const int64_t typed_at = now_us();
    ASSERT_TRUE(type_ctrl_c_until_taken(child)) << "error " << GetLastError();
    const CliResult result = finish_cli(child, 10000);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_LT(now_us() - typed_at, int64_t(6000000));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(reports_sent(0), (std::vector<std::vector<uint8_t>>{
                                   READ_CONFIG, port_io(0x11, 0x0F), port_io(0x01, 0x0F)}));
    const PulseLines lines = pulse_lines(result.out);
    EXPECT_NE(lines.end.find(", stopped early: " + levels(0x01, 0x0F)), std::string::npos)
        << result.out;
    EXPECT_LT(lines.width_ms, 3600000.0);
    EXPECT_EQ(sim_state(0).j1_output, 0x01);
    expect_closed();
}

}  // namespace
