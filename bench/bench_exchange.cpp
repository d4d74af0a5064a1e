// Figure 1: one exchange through the simulated board against a bare WriteFile and ReadFile of
// the same reports on the same board, each kind on a handle of its own. Blocks of each kind
// alternate so that drift of the machine falls on both alike. Built twice: bench_exchange against the simulated board through
// the stand-ins, and bench_usb_exchange (BENCH_PLATFORM_BOARD, in platform/) against the first
// board Wine's own stack lists, in the guest a USB gadget reached through winebus and hidraw.
#include "bench_common.h"
#include "board_connection.h"
#include "board_discovery.h"
#include "board_transport.h"
#include "hid_headers.h"
#include "process_figures.h"
#include "sim_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

constexpr int BLOCKS = 20;
constexpr int DEFAULT_TRIPS = 10000;   // of each kind; under emulation fewer are asked for
constexpr int WARM_UP = 500;
constexpr int WARM_UP_AFTER_OPEN = 10;   // untimed round trips of each kind on each new handle
static int block_trips = DEFAULT_TRIPS / BLOCKS;

// Times block_trips exchanges on a connection opened for them, appending each in µs; one that
// fails (its reply did not come within the link's bound) is counted in failed and left out of
// the times. False when the board does not open.
static bool time_exchanges(const std::wstring &path, const BYTE (&command)[64],
                           std::vector<double> &times, int &failed)
{
    BoardConnection connection;
    if (!open_connection(connection, path.c_str()))
        return false;
    BYTE reply[64];
    for (int i = -WARM_UP_AFTER_OPEN; i < block_trips; ++i) {
        const int64_t start = now_us();
        const bool done = exchange(connection, command, reply);
        const int64_t took = now_us() - start;
        if (i < 0)
            continue;
        if (done)
            times.push_back(double(took));
        else
            ++failed;
    }
    return true;
}

// One bare WriteFile or ReadFile of a whole report on an overlapped handle, waited for only while
// it is under way and for at most the link's bound, as the link waits for its write: a lost
// reply must not end the run.
static bool bare_io(HANDLE file, HANDLE event, bool write, BYTE *report, DWORD length)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event;
    const BOOL started = write ? WriteFile(file, report, length, nullptr, &overlapped)
                               : ReadFile(file, report, length, nullptr, &overlapped);
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return false;
    if (!HasOverlappedIoCompleted(&overlapped) &&
        WaitForSingleObject(event, TRANSPORT_REPLY_WAIT_MS) != WAIT_OBJECT_0)
        CancelIo(file);
    DWORD count = 0;
    return GetOverlappedResult(file, &overlapped, &count, TRUE) && count == length;
}

// Times bare round trips of the same output report and the same input length, one write and
// one read, no drain before and no look at the echo (the board sends nothing else here), on a
// handle of this program's own that the device is opened on as the link opens it. The link's
// connection is closed meanwhile, so that no read of its own is posted on the board (at the
// driver level and on hidraw every handle gets every report). A failed one is counted as in
// time_exchanges; false when the device does not open.
static bool time_bare(const std::wstring &path, uint32_t out_length, uint32_t in_length,
                      const BYTE (&command)[64], std::vector<double> &times, int &failed)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // The stand-in puts its pipe in message mode here, where the link's open asks it too.
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (HidD_GetPreparsedData(file, &preparsed))
        HidD_FreePreparsedData(preparsed);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<BYTE> out(out_length, 0), in(in_length, 0);
    memcpy(&out[1], command, 64);
    for (int i = -WARM_UP_AFTER_OPEN; i < block_trips; ++i) {
        const int64_t start = now_us();
        const bool done = bare_io(file, event, true, out.data(), out_length) &&
                          bare_io(file, event, false, in.data(), in_length);
        const int64_t took = now_us() - start;
        if (i < 0)
            continue;
        if (done)
            times.push_back(double(took));
        else
            ++failed;
    }
    CloseHandle(event);
    CloseHandle(file);
    return true;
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
    BYTE reply[64];
    for (int i = 0; i < WARM_UP && i < block_trips; ++i)
        exchange(connection, command, reply);
    const uint32_t out_length = connection.output_report_length;
    const uint32_t in_length = connection.input_report_length;
    close_connection(connection);

    std::vector<double> with_exchange, bare;
    int exchange_failed = 0, bare_failed = 0;
    for (int block = 0; block < BLOCKS; ++block) {
        if (!time_exchanges(path, command, with_exchange, exchange_failed) ||
            !time_bare(path, out_length, in_length, command, bare, bare_failed)) {
            fprintf(stderr, "the board did not open again in block %d\n", block);
            return 2;
        }
        // A board that has gone answers nothing: no figure then.
        if (exchange_failed + bare_failed > 2 * block_trips) {
            fprintf(stderr, "%d exchanges and %d bare round trips failed by block %d\n",
                    exchange_failed, bare_failed, block);
            return 2;
        }
    }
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
