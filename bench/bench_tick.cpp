// Figures 2 and 3: heap allocations made by the polling tick, and the CPU time of one tick
// against that of the exchange alone, with the inputs steady and with inputs that change every
// tick, and of the parts of a steady tick beside its exchange. The ticks are WM_TIMER messages
// sent to the real panel, connected and polling on the simulated board, in this process.
#include "alloc_counter.h"
#include "bench_common.h"
#include "board_connection.h"
#include "control_windows.h"
#include "panel_driver.h"
#include "panel_proc.h"
#include "panel_state.h"
#include "process_figures.h"
#include "sim_client.h"
#include "sim_control.h"
#include "status_lines.h"

#include <cstdio>
#include <string>

constexpr int TICKS = 10000;
constexpr int WARM_UP = 200;
// The three kinds of step alternate in blocks, so that a machine that gets busier or quieter
// while the benchmark runs weighs on each kind alike.
constexpr int BLOCKS = 10;
// Lines 0 to 3 of J1 and 0 and 1 of J2 are inputs driven from outside; the others are outputs,
// which the board reads back as the levels it is sent.
const char BOARD[] = "j1dir=0x0F j2dir=0x03 j1_drive=0x0F j1_level=0x05 j2_drive=0x03 j2_level=0x01";
constexpr uint32_t J1_OUTPUT_LINES = 0xF0, J2_OUTPUT_LINES = 0x0C;

struct Cost {
    double cpu_us, cycles, wall_us;
};

// Adds the CPU time, cycles and wall time of count runs of step to total.
template <typename Step> static void add_cost_of(Cost &total, int count, Step step)
{
    const double cpu0 = thread_cpu_us(), cycles0 = thread_cycles();
    const int64_t wall0 = now_us();
    for (int i = 0; i < count; ++i)
        step();
    const int64_t wall1 = now_us();
    total.cpu_us += thread_cpu_us() - cpu0;
    total.cycles += thread_cycles() - cycles0;
    total.wall_us += double(wall1 - wall0);
}

static void print_cost_row(const char *what, const Cost &cost)
{
    // Wine's QueryThreadCycleTime reports 0; then only the thread times count.
    const std::string cycles = cost.cycles <= 0 ? std::string("no figure (QueryThreadCycleTime gave 0)")
                                                : std::to_string(static_cast<long long>(cost.cycles / TICKS)) +
                                                      " cycles (QueryThreadCycleTime)";
    printf("| %s, per call | CPU %.1f µs (GetThreadTimes, user + kernel); %s; "
           "wall %.1f µs (QueryPerformanceCounter) |\n",
           what, cost.cpu_us / TICKS, cycles.c_str(), cost.wall_us / TICKS);
}

int wmain()
{
    // Unbuffered: every row is out even if the process fails on its way out.
    setvbuf(stdout, nullptr, _IONBF, 0);
    const bool hooked = alloc_counters_install();
    const AllocCounts check = alloc_self_check();
    printf("| allocation hooks | %d import slots in the exe, %d in msvcrt.dll; self-check saw ",
           alloc_patched_slots_exe(), alloc_patched_slots_crt());
    alloc_print(stdout, check);
    printf(" |\n");
    if (alloc_total(check) != ALLOC_FREE) {
        printf("| self-check callers | ");
        alloc_print_callers(stdout);
        printf(" |\n");
    }
    if (!hooked) {
        fprintf(stderr, "the allocation hooks could not be installed\n");
        return 2;
    }

    const std::wstring path = start_board(BOARD);

    // The exchange alone: the tick's command on a connection of our own to the same board.
    BoardConnection connection;
    if (!open_connection(connection, path.c_str())) {
        fprintf(stderr, "could not open the simulated board\n");
        return 2;
    }
    BYTE command[64], reply[64];
    port_io_command(command);
    const auto exchange_alone = [&] { exchange(connection, command, reply); };

    AllocCounts tick_allocations = {};
    Cost exchange_cost = {}, tick_cost = {}, changing_cost = {}, timer_cost = {}, lines_cost = {},
         marks_cost = {}, message_cost = {};
    int inputs_changed = 0;
    size_t board_outputs = 0;
    std::wstring j1_line;
    bool polling = false;
    const PanelRun run = run_panel({once([&](HWND panel) {
        polling = click(panel, IDC_CONNECT) && click(panel, IDC_TRANSFER);
        if (!polling)
            return;
        for (int i = 0; i < WARM_UP; ++i) {
            exchange_alone();
            send_tick(panel);
        }
        sim_clear_record();
        alloc_counting_start();
        for (int i = 0; i < TICKS; ++i)
            send_tick(panel);
        tick_allocations = alloc_counting_stop();
        if (alloc_total(tick_allocations)) {
            printf("| callers of the first tick allocations | ");
            alloc_print_callers(stdout);
            printf(" |\n");
        }
        board_outputs = sim_outputs(0).size();
        // Outputs that flip before every changing tick, as clicks on their state boxes would
        // set them, bring new input levels on both ports with every reply; the steady ticks
        // send the same levels again, so their inputs stay as the last changing tick left them.
        const auto changing_tick = [&] {
            const uint32_t j1_before = port_state.j1_input, j2_before = port_state.j2_input;
            port_state.j1_output ^= J1_OUTPUT_LINES;
            port_state.j2_output ^= J2_OUTPUT_LINES;
            send_tick(panel);
            inputs_changed += port_state.j1_input != j1_before && port_state.j2_input != j2_before;
        };
        const uint32_t j1_output = port_state.j1_output, j2_output = port_state.j2_output;
        for (int block = 0; block < BLOCKS; ++block) {
            add_cost_of(exchange_cost, TICKS / BLOCKS, exchange_alone);
            send_tick(panel);   // the first steady tick after changing ones shows a change
            add_cost_of(tick_cost, TICKS / BLOCKS, [&] { send_tick(panel); });
            add_cost_of(changing_cost, TICKS / BLOCKS, changing_tick);
            port_state.j1_output = j1_output;
            port_state.j2_output = j2_output;
            send_tick(panel);
            // Parts of a steady tick on their own, each as the tick makes it: the timer's
            // restart, the value lines, the twelve state marks read, and a message's way
            // through the dialog manager to panel_proc.
            add_cost_of(timer_cost, TICKS / BLOCKS,
                        [&] { SetTimer(panel, POLL_TIMER_ID, POLL_INTERVAL_MS, nullptr); });
            add_cost_of(lines_cost, TICKS / BLOCKS, [&] { show_value_lines(panel); });
            add_cost_of(marks_cost, TICKS / BLOCKS, [&] {
                for (int id = IDC_CHK_J1_IO0; id <= IDC_CHK_J1_IO7; ++id)
                    SendMessageW(control_window(panel, id), BM_GETCHECK, 0, 0);
                for (int id = IDC_CHK_J2_IO0; id <= IDC_CHK_J2_IO3; ++id)
                    SendMessageW(control_window(panel, id), BM_GETCHECK, 0, 0);
            });
            add_cost_of(message_cost, TICKS / BLOCKS, [&] { SendMessageW(panel, WM_NULL, 0, 0); });
        }
        send_tick(panel);
        j1_line = control_text(panel, IDC_TXT_J1_VALUES);
        click(panel, IDC_TRANSFER_STOP);
        click(panel, IDC_DISCONNECT);
    }), cancel_step()});
    close_connection(connection);
    sim_stop();
    if (!polling || run.result != 0) {
        fprintf(stderr, "the panel did not reach polling (result %d)\n", int(run.result));
        return 2;
    }

    printf("| heap allocations in %d ticks | %ld (", TICKS, alloc_total(tick_allocations));
    alloc_print(stdout, tick_allocations);
    printf("); the board received %zu output reports meanwhile; last J1 line \"%s\" |\n",
           board_outputs, sim_narrow(j1_line).c_str());
    print_cost_row("exchange alone", exchange_cost);
    print_cost_row("tick (WM_TIMER through panel_proc), inputs steady", tick_cost);
    print_cost_row("tick, inputs changing every tick", changing_cost);
    print_cost_row("of a steady tick: the timer's restart (SetTimer)", timer_cost);
    print_cost_row("of a steady tick: both value lines, unchanged (show_value_lines)", lines_cost);
    print_cost_row("of a steady tick: the twelve state marks read (BM_GETCHECK)", marks_cost);
    print_cost_row("of a steady tick: a message sent to the panel (WM_NULL)", message_cost);
    printf("| ratio steady tick / exchange | CPU %.2f, wall %.2f |\n",
           tick_cost.cpu_us / exchange_cost.cpu_us, tick_cost.wall_us / exchange_cost.wall_us);
    printf("| ratio changing tick / exchange | CPU %.2f, wall %.2f; both ports' inputs changed on "
           "%d of %d ticks |\n",
           changing_cost.cpu_us / exchange_cost.cpu_us,
           changing_cost.wall_us / exchange_cost.wall_us, inputs_changed, TICKS);
    return 0;
}
