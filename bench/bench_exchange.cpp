// Figure 1: one exchange through the simulated board against a bare WriteFile and ReadFile of
// the same reports on the same handle. Blocks of each kind alternate so that drift of the
// machine falls on both alike. Built twice: bench_exchange against the simulated board through
// the stand-ins, and bench_usb_exchange (BENCH_PLATFORM_BOARD, in platform/) against the first
// board Wine's own stack lists, in the guest a USB gadget reached through winebus and hidraw.
#include "bench_common.h"
#include "board_connection.h"
#include "board_discovery.h"
#include "board_transport.h"
#include "process_figures.h"
#include "sim_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

constexpr int BLOCKS = 20;
constexpr int DEFAULT_TRIPS = 10000;   // of each kind; under emulation fewer are asked for
constexpr int WARM_UP = 500;
static int block_trips = DEFAULT_TRIPS / BLOCKS;

// Times block_trips exchanges, appending each in µs; one that fails (its reply did not come
// within the link's bound) is counted in failed and left out of the times.
static void time_exchanges(BoardConnection &connection, const BYTE (&command)[64],
                           std::vector<double> &times, int &failed)
{
    BYTE reply[64];
    for (int i = 0; i < block_trips; ++i) {
        const int64_t start = now_us();
        if (!exchange(connection, command, reply)) {
            ++failed;
            continue;
        }
        times.push_back(double(now_us() - start));
    }
}

// Times bare round trips of the same output report and the same input length through the
// transport on the connection's handle: one write and one read, no discard before and no look
// at the echo (the board sends nothing else here). A failed one is counted as in
// time_exchanges; each call is bounded as the link's are, so a lost reply does not end the run.
static void time_bare(BoardConnection &connection, const BYTE (&command)[64],
                      std::vector<double> &times, int &failed)
{
    const uint32_t out_length = connection.output_report_length;
    const uint32_t in_length = connection.input_report_length;
    std::vector<BYTE> out(out_length, 0), in(in_length, 0);
    memcpy(&out[1], command, 64);
    for (int i = 0; i < block_trips; ++i) {
        uint32_t read = 0;
        const int64_t start = now_us();
        if (!transport_write(connection.handle, out.data(), out_length) ||
            !transport_read(connection.handle, in.data(), in_length, read,
                            TRANSPORT_REPLY_WAIT_MS) ||
            read != in_length) {
            ++failed;
            continue;
        }
        times.push_back(double(now_us() - start));
    }
}

// bench_exchange [TRIPS]: TRIPS round trips of each kind (default 10,000).
int wmain(int argc, wchar_t **argv)
{
    // Unbuffered: every row is out even if the process fails on its way out.
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc > 1) {
        const int trips = _wtoi(argv[1]);
        if (trips < BLOCKS) {
            fprintf(stderr, "usage: bench_exchange [TRIPS]  (TRIPS of each kind, at least %d)\n", BLOCKS);
            return 2;
        }
        block_trips = trips / BLOCKS;
    }
#ifdef BENCH_PLATFORM_BOARD
    DeviceList boards;
    find_boards(boards);
    const std::wstring path = boards.head ? boards.head->path : L"";
#else
    const std::wstring path = start_board("j1dir=0x00 j2dir=0x00");
#endif
    BoardConnection connection;
    if (path.empty() || !open_connection(connection, path.c_str())) {
        fprintf(stderr, "could not open the board\n");
        return 2;
    }
    BYTE command[64];
    port_io_command(command);
    std::vector<double> warm, with_exchange, bare;
    BYTE reply[64];
    for (int i = 0; i < WARM_UP && i < block_trips; ++i)
        exchange(connection, command, reply);
    int exchange_failed = 0, bare_failed = 0;
    for (int block = 0; block < BLOCKS; ++block) {
        time_exchanges(connection, command, with_exchange, exchange_failed);
        time_bare(connection, command, bare, bare_failed);
        // A board that has gone answers nothing: no figure then.
        if (exchange_failed + bare_failed > 2 * block_trips) {
            fprintf(stderr, "%d exchanges and %d bare round trips failed by block %d\n",
                    exchange_failed, bare_failed, block);
            return 2;
        }
    }
    close_connection(connection);
#ifndef BENCH_PLATFORM_BOARD
    sim_stop();
#endif

    const double m_exchange = median_of(with_exchange), m_bare = median_of(bare);
    printf("| exchange round trip, median | %.1f µs (p10 %.1f, p90 %.1f; %zu trips) |\n",
           m_exchange, percentile_of(with_exchange, 10), percentile_of(with_exchange, 90),
           with_exchange.size());
    printf("| bare WriteFile + ReadFile, median | %.1f µs (p10 %.1f, p90 %.1f; %zu trips) |\n",
           m_bare, percentile_of(bare, 10), percentile_of(bare, 90), bare.size());
    printf("| ratio exchange / bare | %.3f |\n", m_exchange / m_bare);
    printf("| round trips whose reply did not come within 2 s | %d exchanges, %d bare |\n",
           exchange_failed, bare_failed);
    return 0;
}
