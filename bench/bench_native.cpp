// The exchange through the platform's own HID stack against the bare pipe round trip: the board
// is a device of the simulated board's minidriver, which the program's link opens through
// Wine's setupapi.dll and hid.dll (this program sits in platform/, away from the stand-ins);
// every report then passes hid.dll, hidclass.sys, the minidriver in winedevice.exe and the
// board's pipe. The bare round trip is one WriteFile and one ReadFile of the same reports
// straight on the board's pipe, as the stand-ins make them. Blocks of each kind alternate.
#include "bench_common.h"
#include "board_connection.h"
#include "board_discovery.h"
#include "process_figures.h"
#include "sim_client.h"

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <vector>

constexpr int BLOCKS = 20;
constexpr int BLOCK_TRIPS = 250;   // 5,000 round trips of each kind
constexpr DWORD REPORT_LENGTH = 65;

// The platform's path of the simulated board: the one found whose path holds the last part of
// its device's instance ID.
static std::wstring platform_path(const std::wstring &instance)
{
    std::wstring mark = L"#" + instance.substr(instance.rfind(L'\\') + 1) + L"#";
    for (wchar_t &c : mark)
        c = wchar_t(towlower(c));
    DeviceList boards;
    find_boards(boards);
    for (DeviceNode *node = boards.head; node; node = node->next) {
        std::wstring path = node->path;
        for (wchar_t &c : path)
            c = wchar_t(towlower(c));
        if (path.find(mark) != std::wstring::npos)
            return node->path;
    }
    return L"";
}

// Times one block of round trips, through the stack (connection) or bare on the pipe;
// false if one failed.
static bool time_block(BoardConnection *connection, HANDLE pipe, const BYTE (&command)[64],
                       std::vector<double> &times)
{
    BYTE out[REPORT_LENGTH] = {}, in[REPORT_LENGTH], reply[64];
    memcpy(out + 1, command, 64);
    for (int i = 0; i < BLOCK_TRIPS; ++i) {
        DWORD written = 0, read = 0;
        const int64_t start = now_us();
        if (connection) {
            if (!exchange(*connection, command, reply))
                return false;
        } else if (!WriteFile(pipe, out, REPORT_LENGTH, &written, nullptr) ||
                   !ReadFile(pipe, in, REPORT_LENGTH, &read, nullptr) || read != REPORT_LENGTH) {
            return false;
        }
        times.push_back(double(now_us() - start));
    }
    return true;
}

static void print_row(const char *label, std::vector<double> &times)
{
    printf("| %s, median | %.1f µs (p10 %.1f, p90 %.1f; %zu trips) |\n", label, median_of(times),
           percentile_of(times, 10), percentile_of(times, 90), times.size());
}

int wmain()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (GetProcAddress(GetModuleHandleW(L"hid.dll"), "kestrum_standin")) {
        fprintf(stderr, "the stand-in hid.dll is loaded, not Wine's\n");
        return 2;
    }
    if (!sim_start_driver("board j1dir=0x00 j2dir=0x00")) {
        fprintf(stderr, "the simulated board did not start at the driver level\n");
        return 2;
    }
    BoardConnection connection;
    const std::wstring path = platform_path(sim_device_instance(0));
    if (path.empty() || !open_connection(connection, path.c_str())) {
        fprintf(stderr, "the platform does not present the simulated board\n");
        return 2;
    }
    HANDLE pipe = CreateFileW(sim_device_path(0).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (pipe == INVALID_HANDLE_VALUE || !SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        fprintf(stderr, "could not open the board's pipe\n");
        return 2;
    }
    BYTE command[64];
    port_io_command(command);
    std::vector<double> warm, stack, bare;   // one block of each to warm up
    time_block(&connection, nullptr, command, warm);
    time_block(nullptr, pipe, command, warm);
    for (int block = 0; block < BLOCKS; ++block)
        if (!time_block(&connection, nullptr, command, stack) ||
            !time_block(nullptr, pipe, command, bare)) {
            fprintf(stderr, "a round trip failed in block %d\n", block);
            return 2;
        }
    close_connection(connection);
    CloseHandle(pipe);
    sim_stop();

    print_row("exchange through the platform's HID stack", stack);
    print_row("bare WriteFile + ReadFile on the board's pipe", bare);
    printf("| ratio platform exchange / bare pipe | %.2f |\n", median_of(stack) / median_of(bare));
    return 0;
}
