// kestrum-cli.exe watch against the simulated board: the records it prints, its pace, and
// each way it ends: --count, an unplug, Ctrl+C (also while the board is silent), and a
// reader that goes away.
#include "cli_board.h"
#include "cli_run.h"
#include "process_figures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

namespace {

// The port I/O report that watch sends with the panel's output levels.
const std::vector<uint8_t> DEFAULT_PORT_IO = command_report({0x20, 0x01, 0xFF, 0x02, 0x0F});

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the last line has no line end: " << text.substr(start);
    return lines;
}

// "2024-05-31 23:59:59.123"
bool is_timestamp(const std::string &text)
{
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    return true;
}

std::string local_time_now()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[32];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth,
             now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    return text;
}

// Waits until the board has received count more output reports than it has now.
bool wait_more_outputs(size_t count, int timeout_ms = 5000)
{
    return sim_wait_outputs(sim_outputs(0).size() + count, 0, timeout_ms);
}

// True once no output report has reached the board for quiet_ms, within timeout_ms: a program
// that polls faster than that is then waiting for a reply.
bool outputs_stop_coming(int quiet_ms, int timeout_ms = 5000)
{
    size_t seen = sim_outputs(0).size();
    for (int waited = 0; waited < timeout_ms; waited += quiet_ms) {
        Sleep(quiet_ms);
        const size_t now = sim_outputs(0).size();
        if (now == seen)
            return true;
        seen = now;
    }
    return false;
}

TEST(WatchCommand, CountEndsItAndEachExchangeStartsTheIntervalAfterTheLastEnded)
{
    constexpr int64_t DELAY_MS = 150, INTERVAL_MS = 100;
    // Wine may end a wait a little early.
    constexpr int64_t EARLY_US = 5000;
    ASSERT_TRUE(sim_start("board delay_ms=150"));
    const CliResult result = run_cli_exe(L"watch --interval 100 --count 4");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(lines_of(result.out).size(), 1u) << "inputs that stay the same print once";
    const std::vector<SimEvent> outputs = sim_outputs(0);
    ASSERT_EQ(outputs.size(), 4u);
    for (size_t i = 0; i < outputs.size(); ++i) {
        EXPECT_EQ(outputs[i].bytes, DEFAULT_PORT_IO) << "exchange " << i;
        if (i == 0)
            continue;
        // The board answers DELAY_MS after each report; the next may start INTERVAL_MS later.
        const int64_t gap_us = outputs[i].time_us - outputs[i - 1].time_us;
        EXPECT_GE(gap_us, (DELAY_MS + INTERVAL_MS) * 1000 - EARLY_US) << "exchange " << i;
        EXPECT_LT(gap_us, (DELAY_MS + INTERVAL_MS + 2000) * 1000) << "exchange " << i;
    }
    EXPECT_EQ(sim_wait_open_handles(0), 0);
}

TEST(WatchCommand, LastCountedExchangeEndsItWithoutWaitingTheInterval)
{
    ASSERT_TRUE(sim_start("board"));
    ChildProgram child;
    ASSERT_TRUE(start_cli(child, L"watch --count 1 --interval 3600000"));
    const CliResult result = finish_cli(child, 15000);
    EXPECT_EQ(result.exit_code, 0) << "still waiting after the last exchange";
    EXPECT_EQ(reports_sent(0), std::vector<std::vector<uint8_t>>{DEFAULT_PORT_IO});
    EXPECT_EQ(lines_of(result.out).size(), 1u);
}

// Inputs are changed on the board while watch polls; an unplug ends it with exit code 3.
TEST(WatchCommand, PrintsAtTheStartAndOnEachChangeUntilUnplugged)
{
    const struct {
        const wchar_t *arguments;
        std::vector<std::string> records;   // after the timestamp
    } cases[] = {
        {L"watch --interval 10 --j1 0x0F --j2 1",
         {" J1 input: 0x00(00000000) J2 input: 0x0f(00001111)",
          " J1 input: 0xa5(10100101) J2 input: 0x0f(00001111)",
          " J1 input: 0xa5(10100101) J2 input: 0x05(00000101)"}},
        {L"watch --interval 10 --j1 0x0F --j2 1 --csv", {",0x00,0x0f", ",0xa5,0x0f", ",0xa5,0x05"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.arguments).c_str());
        ASSERT_TRUE(sim_start("board j1_drive=0xFF j1_level=0x00"));
        const std::string started = local_time_now();
        ChildProgram child;
        ASSERT_TRUE(start_cli(child, c.arguments));
        ASSERT_TRUE(sim_wait_outputs(3, 0));
        sim_set(0, "j1_level=0xA5");
        ASSERT_TRUE(wait_more_outputs(3));
        sim_set(0, "j2_drive=0x0F j2_level=0x05");
        ASSERT_TRUE(wait_more_outputs(3));
        sim_command("unplug 0");
        const CliResult result = finish_cli(child);
        const std::string ended = local_time_now();

        EXPECT_EQ(result.exit_code, 3);
        EXPECT_EQ(result.err, "kestrum-cli: board 0 did not answer\r\n");
        std::vector<std::string> lines = lines_of(result.out);
        const bool csv = std::wstring(c.arguments).find(L"--csv") != std::wstring::npos;
        if (csv) {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), "time,j1_input,j2_input");
            lines.erase(lines.begin());
        }
        ASSERT_EQ(lines.size(), c.records.size()) << result.out;
        std::string previous = started;
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string time = lines[i].substr(0, 23);
            EXPECT_TRUE(is_timestamp(time)) << lines[i];
            EXPECT_EQ(lines[i].substr(23), c.records[i]);
            // Local time, as the test's own clock reads it, and in order.
            EXPECT_GE(time, previous.substr(0, 19)) << lines[i];
            EXPECT_LE(time, ended) << lines[i];
            previous = time;
        }
        for (const std::vector<uint8_t> &report : reports_sent(0))
            EXPECT_EQ(report, command_report({0x20, 0x01, 0x0F, 0x02, 0x01}));
        EXPECT_EQ(sim_wait_open_handles(0), 0);
    }
}

TEST(WatchCommand, CtrlCEndsItWithExitZeroAndTheConnectionClosed)
{
    ASSERT_TRUE(sim_start("board"));
    ChildProgram child;
    ASSERT_TRUE(start_cli(child, L"watch --interval 20", CLI_OWN_CONSOLE));
    ASSERT_TRUE(sim_wait_outputs(3, 0));
    ASSERT_TRUE(type_ctrl_c(child)) << "error " << GetLastError();
    const CliResult result = finish_cli(child, 10000);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(lines_of(result.out).size(), 1u);
    EXPECT_EQ(sim_wait_open_handles(0), 0);
    const std::vector<SimEvent> record = sim_record(0);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.back().kind, SimEvent::Close);
}

// The board stops answering in the middle of an exchange; Ctrl+C must still end watch, once
// the grace for the exchange has passed and well before the board would answer.
TEST(WatchCommand, CtrlCWhileTheBoardIsSilentEndsItWithThree)
{
    constexpr int BOARD_DELAY_MS = 8000;
    ASSERT_TRUE(sim_start("board"));
    ChildProgram child;
    ASSERT_TRUE(start_cli(child, L"watch --interval 20", CLI_OWN_CONSOLE));
    ASSERT_TRUE(sim_wait_outputs(3, 0));
    const size_t before = sim_outputs(0).size();
    sim_set(0, "delay_ms=" + std::to_string(BOARD_DELAY_MS));
    // Every exchange from now on waits for the board; at one report per 20 ms, a count that
    // stands still for 300 ms means one of them has started. (Waiting for one report more
    // than the count after the setting could wait for ever: the report that started the
    // silent exchange may already be in that count.)
    ASSERT_TRUE(outputs_stop_coming(300)) << "watch went on exchanging with a silent board";
    ASSERT_GT(sim_outputs(0).size(), before) << "no exchange started after the board went silent";
    const int64_t typed_at = now_us();
    ASSERT_TRUE(type_ctrl_c(child)) << "error " << GetLastError();
    const CliResult result = finish_cli(child, BOARD_DELAY_MS / 2);
    EXPECT_EQ(result.exit_code, 3) << "not ended before the board answered";
    EXPECT_LT(now_us() - typed_at, int64_t(BOARD_DELAY_MS / 2) * 1000);
    EXPECT_EQ(result.err, "kestrum-cli: board 0 did not answer\r\n");
    // The process is gone, and with it its handle; the board notices once its delay is over.
    EXPECT_EQ(sim_wait_open_handles(0, 0, BOARD_DELAY_MS * 2), 0);
}

// watch | head -1: once the reader has gone, watch ends as a stop request ends it, with the
// board closed: at the next record it can't write, and when the inputs stay the same and no
// record comes, in the wait between two exchanges.
TEST(WatchCommand, ReaderThatGoesAwayEndsIt)
{
    const struct {
        const char *board;
        const wchar_t *arguments;
    } cases[] = {
        {"board j1_drive=0xFF animate=20", L"watch --interval 5"},
        {"board", L"watch"},
        {"board", L"watch --csv --interval 3600000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.board << ": " << std::wstring(c.arguments).c_str());
        ASSERT_TRUE(sim_start(c.board));
        ChildProgram child;
        ASSERT_TRUE(start_cli(child, c.arguments, CLI_KEEP_STDOUT));
        std::string first;
        char byte = 0;
        DWORD count = 0;
        while (first.find('\n') == std::string::npos &&
               ReadFile(child.out_read, &byte, 1, &count, nullptr) && count == 1)
            first += byte;
        EXPECT_FALSE(first.empty());
        CloseHandle(child.out_read);
        child.out_read = nullptr;
        const CliResult result = finish_cli(child, 10000);
        EXPECT_EQ(result.exit_code, 0) << "-1: still polling after the reader went";
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(sim_wait_open_handles(0), 0);
    }
}

}  // namespace
