// Figures 2 and 3: heap allocations made by the polling tick, and the CPU time of one tick
// against that of the exchange alone, with the inputs steady and with inputs that change every
// tick. The ticks are WM_TIMER messages sent to the real panel, connected and polling on the
// simulated board, in this process.
#include "alloc_counter.h"
#include "bench_common.h"
#include "board_connection.h"
#include "panel_driver.h"
#include "panel_state.h"
#include "process_figures.h"
#include "sim_client.h"
#include "sim_control.h"

#include <cstdio>
#include <string>

constexpr int TICKS = 10000;
constexpr int WARM_UP = 200;
// Lines 0 to 3 of J1 and 0 and 1 of J2 are inputs driven from outside; the others are outputs,
// which the board reads back as the levels it is sent.
const char BOARD[] = "j1dir=0x0F j2dir=0x03 j1_drive=0x0F j1_level=0x05 j2_drive=0x03 j2_level=0x01";
constexpr uint32_t J1_OUTPUT_LINES = 0xF0, J2_OUTPUT_LINES = 0x0C;

struct Cost {
    double cpu_us, cycles, wall_us;
};

// CPU time, cycles and wall time of count runs of step.
template <typename Step> static Cost cost_of(int count, Step step)
{
    const double cpu0 = thread_cpu_us(), cycles0 = thread_cycles();
    const int64_t wall0 = now_us();
    for (int i = 0; i < count; ++i)
        step();
    const int64_t wall1 = now_us();
    return {thread_cpu_us() - cpu0, thread_cycles() - cycles0, double(wall1 - wall0)};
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
    cost_of(WARM_UP, [&] { exchange(connection, command, reply); });
    const Cost exchange_cost = cost_of(TICKS, [&] { exchange(connection, command, reply); });
    close_connection(connection);

    AllocCounts tick_allocations = {};
    Cost tick_cost = {}, changing_cost = {};
    int inputs_changed = 0;
    size_t board_outputs = 0;
    std::wstring j1_line;
    bool polling = false;
    const PanelRun run = run_panel({once([&](HWND panel) {
        polling = click(panel, IDC_CONNECT) && click(panel, IDC_TRANSFER);
        if (!polling)
            return;
        for (int i = 0; i < WARM_UP; ++i)
            send_tick(panel);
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
        tick_cost = cost_of(TICKS, [&] { send_tick(panel); });
        j1_line = control_text(panel, IDC_TXT_J1_VALUES);
        // Outputs that flip before every tick, as clicks on their state boxes would set them,
        // bring new input levels on both ports with every reply.
        changing_cost = cost_of(TICKS, [&] {
            const uint32_t j1_before = port_state.j1_input, j2_before = port_state.j2_input;
            port_state.j1_output ^= J1_OUTPUT_LINES;
            port_state.j2_output ^= J2_OUTPUT_LINES;
            send_tick(panel);
            inputs_changed += port_state.j1_input != j1_before && port_state.j2_input != j2_before;
        });
        click(panel, IDC_TRANSFER_STOP);
        click(panel, IDC_DISCONNECT);
    }), cancel_step()});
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
    printf("| ratio steady tick / exchange | CPU %.2f, wall %.2f |\n",
           tick_cost.cpu_us / exchange_cost.cpu_us, tick_cost.wall_us / exchange_cost.wall_us);
    printf("| ratio changing tick / exchange | CPU %.2f, wall %.2f; both ports' inputs changed on "
           "%d of %d ticks |\n",
           changing_cost.cpu_us / exchange_cost.cpu_us,
           changing_cost.wall_us / exchange_cost.wall_us, inputs_changed, TICKS);
    return 0;
}
