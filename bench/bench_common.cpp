#include "bench_common.h"

#include "board_commands.h"
#include "sim_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

double median_of(std::vector<double> values)
{
    return percentile_of(std::move(values), 50);
}

double percentile_of(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t rank = size_t(p / 100 * double(values.size()));
    if (rank >= values.size())
        rank = values.size() - 1;
    if (p == 50 && values.size() % 2 == 0)
        return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    return values[rank];
}

double thread_cpu_us()
{
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    auto us = [](const FILETIME &t) {
        return double((ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10;
    };
    return us(kernel) + us(user);
}

double thread_cycles()
{
    using CycleFn = BOOL(WINAPI *)(HANDLE, PULONG64);
    static CycleFn query = reinterpret_cast<CycleFn>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "QueryThreadCycleTime")));
    ULONG64 cycles = 0;
    if (!query || !query(GetCurrentThread(), &cycles))
        return -1;
    return double(cycles);
}

std::wstring start_board(const char *settings)
{
    if (!sim_start("")) {
        fprintf(stderr, "the simulated board did not start\n");
        exit(2);
    }
    const int board = sim_add_board(settings);
    return sim_device_path(board);
}

void port_io_command(BYTE (&command)[64])
{
    memset(command, 0, sizeof command);
    command[0] = CMD_PORT_IO;
    command[1] = 0x01;
    command[2] = 0xFF;
    command[3] = 0x02;
    command[4] = 0x0F;
}
