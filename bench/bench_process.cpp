// Figures 4, 5 and 6: the memory and handles of kestrum.exe itself while another process drives
// it with sent messages, its start to panel shown against a minimal dialog program, and its
// CPU while it polls on its own timer against the minimal dialog polling the same board.
#include "bench_common.h"
#include "child_program.h"
#include "process_figures.h"
#include "sim_client.h"

#include <cstdio>
#include <vector>

constexpr int TICKS = 10000;
constexpr int CYCLES = 1000;
constexpr int START_RUNS = 11;
constexpr int POLL_SECONDS = 60;

constexpr int SHOW_TIMEOUT_MS = 20000;

static void print_figures(const char *when, const ProcessFigures &f)
{
    printf("| %s | working set %.1f KiB; PrivateUsage %.1f KiB, PagefileUsage %.1f KiB; "
           "handles %lu (probed; GetProcessHandleCount %lu) |\n",
           when, f.working_set / 1024.0, f.private_usage / 1024.0, f.pagefile_usage / 1024.0,
           static_cast<unsigned long>(f.handles), static_cast<unsigned long>(f.handle_count_api));
}

// Figure 4: kestrum.exe at start, after the ticks and after the connect cycles.
static bool run_memory_figures()
{
    ChildProgram program;
    if (!start_program(program) || !wait_for_panel(program, SHOW_TIMEOUT_MS)) {
        fprintf(stderr, "kestrum.exe did not show its panel\n");
        return false;
    }
    const HANDLE process = program.process.hProcess;
    HWND panel = program.panel;
    WaitForInputIdle(process, 5000);
    Sleep(500);
    print_figures("kestrum.exe at start (panel shown, Disconnected)", process_figures(process));

    sim_clear_record();
    send_command(panel, IDC_CONNECT);
    send_command(panel, IDC_TRANSFER);
    for (int i = 0; i < TICKS; ++i)
        send_tick(panel);
    const size_t outputs = sim_outputs(0).size();
    print_figures("after 10,000 ticks (still polling)", process_figures(process));
    send_command(panel, IDC_TRANSFER_STOP);
    send_command(panel, IDC_DISCONNECT);

    for (int i = 0; i < CYCLES; ++i) {
        send_command(panel, IDC_CONNECT);
        send_command(panel, IDC_DISCONNECT);
    }
    Sleep(200);
    print_figures("after 1,000 Connect and Disconnect cycles", process_figures(process));
    printf("| board saw | %zu output reports during the ticks; %d handles open on it after the cycles |\n",
           outputs, sim_open_handles(0));
    const long code = close_program(program);
    printf("| kestrum.exe exit code after its close box | %ld |\n", code);
    return code == 0;
}

// One start of a program: CreateProcessW to its dialog visible, in µs; its exit code checked.
static double one_start(const wchar_t *name, ProcessFigures *figures)
{
    ChildProgram program;
    const int64_t t0 = now_us();
    if (!start_program(program, name))
        return -1;
    if (!wait_for_panel(program, SHOW_TIMEOUT_MS)) {
        fprintf(stderr, "%ls showed no dialog (exit code %ld)\n", name, wait_for_exit(program, 0));
        return -1;
    }
    const double shown = double(now_us() - t0);
    if (figures) {
        WaitForInputIdle(program.process.hProcess, 5000);
        Sleep(500);
        *figures = process_figures(program.process.hProcess);
    }
    const long code = close_program(program);
    if (code != 0)
        fprintf(stderr, "%ls ended with %ld after its close box\n", name, code);
    return code == 0 ? shown : -1;
}

// Figure 5: alternating starts of kestrum.exe and the minimal dialog, medians compared.
static bool run_start_figures(const wchar_t *kestrum, const wchar_t *mini)
{
    std::vector<double> panel_times, mini_times;
    ProcessFigures mini_figures = {};
    one_start(mini, &mini_figures);   // a first start warms the prefix's caches
    one_start(kestrum, nullptr);
    // A start that fails is told on stderr, counted and made again, at most three times over.
    int failed = 0;
    while (int(panel_times.size()) < START_RUNS) {
        const double p = one_start(kestrum, nullptr);
        const double m = one_start(mini, nullptr);
        if (p < 0 || m < 0) {
            if (++failed > 3) {
                fprintf(stderr, "too many failed starts\n");
                return false;
            }
            continue;
        }
        panel_times.push_back(p / 1000);
        mini_times.push_back(m / 1000);
    }
    const double mp = median_of(panel_times), mm = median_of(mini_times);
    printf("| start to panel shown, kestrum.exe, median of %d | %.1f ms (min %.1f, max %.1f) |\n",
           START_RUNS, mp, percentile_of(panel_times, 0), percentile_of(panel_times, 100));
    printf("| start to dialog shown, mini_dialog.exe, median of %d | %.1f ms (min %.1f, max %.1f) |\n",
           START_RUNS, mm, percentile_of(mini_times, 0), percentile_of(mini_times, 100));
    printf("| ratio kestrum / minimal dialog | %.2f |\n", mp / mm);
    printf("| pairs of starts that failed and were made again | %d |\n", failed);
    print_figures("mini_dialog.exe at start, for reference", mini_figures);
    return true;
}

// CPU of a program's threads over POLL_SECONDS once it polls, and the board's reports meanwhile.
struct PollingCost {
    double cpu_us;
    double wall_us;
    size_t reports;
    int threads_before, threads_after;   // a thread that comes or goes takes its time along
};

// Waits until the program polls the board, then takes its CPU over POLL_SECONDS.
static bool measure_polling(const ChildProgram &program, PollingCost &cost)
{
    sim_clear_record();
    if (!sim_wait_outputs(3, 0, 5000))
        return false;
    const size_t reports = sim_outputs(0).size();
    const double cpu = process_cpu_us(program.process.dwProcessId, cost.threads_before);
    const int64_t wall = now_us();
    Sleep(POLL_SECONDS * 1000);
    cost.cpu_us = process_cpu_us(program.process.dwProcessId, cost.threads_after) - cpu;
    cost.wall_us = double(now_us() - wall);
    cost.reports = sim_outputs(0).size() - reports;
    return true;
}

static void print_polling_cost(const char *what, const PollingCost &cost)
{
    printf("| %s, %d s | CPU %.0f ms = %.2f%% of one core (user + kernel of its threads, %d at "
           "the start and %d at the end, GetThreadTimes); %zu board reports, %.0f µs of CPU each |\n",
           what, POLL_SECONDS, cost.cpu_us / 1000, 100 * cost.cpu_us / cost.wall_us,
           cost.threads_before, cost.threads_after, cost.reports,
           cost.reports ? cost.cpu_us / double(cost.reports) : 0.0);
}

// Figure 6: kestrum.exe polling on its own timer after Connect and Send/Receive, then the
// floor: the minimal dialog doing one bare WriteFile and ReadFile per 100 ms timer tick.
static bool run_cpu_figures(const std::wstring &board_path)
{
    PollingCost panel = {}, floor = {};
    {
        ChildProgram program;
        if (!start_program(program) || !wait_for_panel(program, SHOW_TIMEOUT_MS) ||
            !send_command(program.panel, IDC_CONNECT) ||
            !send_command(program.panel, IDC_TRANSFER) || !measure_polling(program, panel)) {
            fprintf(stderr, "kestrum.exe did not poll\n");
            return false;
        }
        if (close_program(program) != 0)
            fprintf(stderr, "kestrum.exe did not end with 0 after its close box\n");
    }
    {
        ChildProgram program;
        if (!start_program(program, L"mini_dialog.exe", board_path) ||
            !wait_for_panel(program, SHOW_TIMEOUT_MS) || !measure_polling(program, floor)) {
            fprintf(stderr, "mini_dialog.exe did not poll (exit code %ld)\n",
                    wait_for_exit(program, 0));
            return false;
        }
        close_program(program);
    }
    print_polling_cost("kestrum.exe polling, inputs steady", panel);
    print_polling_cost("floor: mini_dialog.exe, one WriteFile + ReadFile per 100 ms tick", floor);
    printf("| ratio kestrum / floor, CPU | %.2f |\n", panel.cpu_us / floor.cpu_us);
    return true;
}

int wmain(int argc, wchar_t **argv)
{
    // Unbuffered: every row is out even if the process fails on its way out.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // memory, start or cpu: that figure alone; none: all of them.
    auto wanted = [&](const wchar_t *figure) { return argc < 2 || lstrcmpW(argv[1], figure) == 0; };
    const std::wstring board_path = start_board("j1dir=0x0F j2dir=0x03");
    bool ok = true;
    if (wanted(L"memory"))
        ok = run_memory_figures() && ok;
    if (wanted(L"start"))
        ok = run_start_figures(L"kestrum.exe", L"mini_dialog.exe") && ok;
    if (wanted(L"cpu"))
        ok = run_cpu_figures(board_path) && ok;
    sim_stop();
    return ok ? 0 : 2;
}
