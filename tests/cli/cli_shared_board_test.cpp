// kestrum-cli.exe beside another program on the same board: a second kestrum-cli, the polling
// panel, a program of the library's. The board is one program's at a time, and the refused
// one sends it nothing. And watch on a board that keeps sending reports of other echoes and
// answers only after an exchange gave up. Built twice: in sim/ through the stand-ins
// (cli_test), and into platform/ with KESTRUM_TEST_DRIVER_LEVEL, where the shipped programs
// meet Wine's own HID stack (cli_platform_test, ARCH.platform.cli).
#include "cli_board.h"
#include "cli_run.h"
#include "way_in.h"

#include <gtest/gtest.h>

namespace {

const char IN_USE_MESSAGE[] = "kestrum-cli: board 0 is in use by another program\r\n";
// The port I/O report of watch and of the panel with their levels at the start.
const std::vector<uint8_t> DEFAULT_PORT_IO = command_report({0x20, 0x01, 0xFF, 0x02, 0x0F});
// The port I/O report that the refused commands below would send.
const std::vector<uint8_t> REFUSED_PORT_IO = command_report({0x20, 0x01, 0x12, 0x02, 0x03});

bool start_build_cli(ChildProgram &child, const std::wstring &arguments,
                     ChildStart how = CLI_OUTPUT)
{
    return start_program(child, program_of_build(L"kestrum-cli.exe").c_str(), arguments, how);
}

CliResult run_build_cli(const std::wstring &arguments)
{
    ChildProgram child;
    if (!start_build_cli(child, arguments))
        return {-1, "", ""};
    return finish_cli(child);
}

// Commands that each would send the board something, and must be refused while another
// program has it.
const wchar_t *const SECOND_COMMANDS[] = {
    L"io --board 0 --j1 0x12 --j2 0x3",
    L"configure --board 0 --j1-dir 0x0F",
    L"config",
    L"watch --j1 0x12 --j2 0x3 --count 3",
};

void expect_refused(const CliResult &result)
{
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, IN_USE_MESSAGE);
}

// Every report the board got came from the program that holds it.
void expect_only_holders_reports(const std::vector<uint8_t> &holders_report)
{
    const std::vector<std::vector<uint8_t>> reports = reports_sent(0);
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i < reports.size(); ++i)
        EXPECT_EQ(reports[i], holders_report) << "report " << i << " is not the holder's";
}

TEST(CliBesideAnotherProgram, ASecondCliIsRefusedAndSendsNothingWhileWatchRuns)
{
    ASSERT_TRUE(start_boards("board j1dir=0 j2dir=0"));
    ChildProgram watch;
    ASSERT_TRUE(start_build_cli(watch, L"watch --interval 20", CLI_OWN_CONSOLE));
    ASSERT_TRUE(sim_wait_outputs(3, 0, 15000));
    for (const wchar_t *command : SECOND_COMMANDS) {
        SCOPED_TRACE(testing::Message() << std::wstring(command).c_str());
        expect_refused(run_build_cli(command));
    }
    const size_t polled = sim_outputs(0).size();
    ASSERT_TRUE(sim_wait_outputs(polled + 3, 0)) << "watch stopped polling";
    expect_only_holders_reports(DEFAULT_PORT_IO);

    ASSERT_TRUE(type_ctrl_c(watch)) << "error " << GetLastError();
    const CliResult watched = finish_cli(watch, 10000);
    EXPECT_EQ(watched.exit_code, 0);
    EXPECT_EQ(watched.err, "");
    // Once watch has ended, the board is free.
    const CliResult io = run_build_cli(SECOND_COMMANDS[0]);
    EXPECT_EQ(io.exit_code, 0) << io.err;
    EXPECT_EQ(reports_sent(0).back(), REFUSED_PORT_IO);
}

// The panel shares its board with other panels only; a program of the library's keeps it. Each
// refuses kestrum-cli while it runs; once it is ended by force, the board is free at once.
TEST(CliBesideAnotherProgram, RefusedBesideThePollingPanelAndAProgramOfTheLibrary)
{
    const struct {
        const char *what;
        std::wstring program;
        const wchar_t *arguments;
        bool panel;   // connected and polling by its buttons
        std::vector<uint8_t> report;   // what it sends the board
    } holders[] = {
        {"the panel, polling", program_of_build(L"kestrum.exe"), L"", true, DEFAULT_PORT_IO},
        {"a program of the library's", L"board_holder.exe", L"0 0", false,
         command_report({0x20, 0x01, 0x5A, 0x02, 0x05})},
    };
    for (const auto &holder : holders) {
        SCOPED_TRACE(holder.what);
        ASSERT_TRUE(start_boards("board j1dir=0 j2dir=0"));
        ChildProgram program;
        ASSERT_TRUE(start_program(program, holder.program.c_str(), holder.arguments, CLI_OUTPUT));
        if (holder.panel) {
            ASSERT_NE(wait_for_panel(program, 15000), nullptr) << why_no_panel(program);
            ASSERT_TRUE(send_command(program.panel, IDC_CONNECT));
            ASSERT_TRUE(send_command(program.panel, IDC_TRANSFER));
        }
        ASSERT_TRUE(sim_wait_outputs(3, 0, 15000)) << "it does not poll the board";
        for (const wchar_t *command : SECOND_COMMANDS) {
            SCOPED_TRACE(testing::Message() << std::wstring(command).c_str());
            expect_refused(run_build_cli(command));
        }
        // The panel's connect read the configuration first.
        std::vector<std::vector<uint8_t>> reports = reports_sent(0);
        if (holder.panel && !reports.empty() && reports.front() == command_report({0xF8}))
            reports.erase(reports.begin());
        for (size_t i = 0; i < reports.size(); ++i)
            EXPECT_EQ(reports[i], holder.report) << "report " << i << " is not the holder's";

        ASSERT_TRUE(TerminateProcess(program.process.hProcess, 99));
        ASSERT_EQ(WaitForSingleObject(program.process.hProcess, 10000), WAIT_OBJECT_0);
        const CliResult io = run_build_cli(SECOND_COMMANDS[0]);
        EXPECT_EQ(io.exit_code, 0) << "the board stayed held after the end: " << io.err;
        EXPECT_EQ(reports_sent(0).back(), REFUSED_PORT_IO);
        sim_stop();
    }
}

// A board that sends unasked reports of another echo every 5 ms, for ever, and then answers
// 20 s late: watch's exchange gives up after its bound and watch ends with 3, on its own or
// once Ctrl+C is typed, whichever comes first.
TEST(CliBesideAnotherProgram, WatchEndsWhileWrongEchoReportsKeepComingPastTheBound)
{
    for (const bool ctrl_c : {false, true}) {
        SCOPED_TRACE(ctrl_c ? "Ctrl+C typed" : "nothing typed");
        ASSERT_TRUE(start_boards("board stray_ms=5"));
        ChildProgram watch;
        ASSERT_TRUE(start_build_cli(watch, L"watch --interval 20", CLI_OWN_CONSOLE));
        ASSERT_TRUE(sim_wait_outputs(3, 0, 15000));
        ASSERT_EQ(wait_for_exit(watch, 0), -1) << "watch ended among the unasked reports";
        sim_set(0, "delay_ms=20000");
        const DWORD started = GetTickCount();
        if (ctrl_c) {
            ASSERT_TRUE(type_ctrl_c(watch)) << "error " << GetLastError();
        }
        const CliResult result = finish_cli(watch, 15000);
        const DWORD took = GetTickCount() - started;
        EXPECT_LT(took, 6000u) << "watch waited past the bound of its exchange";
        if (ctrl_c && result.exit_code == 0) {
            // The Ctrl+C came between two exchanges.
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_EQ(result.exit_code, 3);
            EXPECT_EQ(result.err, "kestrum-cli: board 0 did not answer\r\n");
        }
        sim_stop();
    }
}

}  // namespace
