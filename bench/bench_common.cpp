/*
 * Gives the benchmarks their statistics, CPU time readings and a simulated board to talk to.
 * Samples are taken by value and sorted in the copy, so the caller's order survives, and times are
 * in microseconds. start_board has to run before a connection is opened, as it returns the path to
 * open.
 */
#include "bench_common.h"

#include "board_commands.h"
#include "sim_client.h"

#include <tlhelp32.h>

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
    // With 20 values, p = 25 gives index 5, the sixth smallest; p = 100 gives 20, which is past
    // the end and is pulled back to 19.
    size_t rank = size_t(p / 100 * double(values.size()));
    if (rank >= values.size())
        rank = values.size() - 1;
    // An even count has no middle value: 1, 2, 4, 8 give (2 + 4) / 2 = 3, where the rank alone
    // would give 4.
    if (p == 50 && values.size() % 2 == 0)
        return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    return values[rank];
}

// User plus kernel time of a thread, in microseconds; 0 where it can't be read.
static double cpu_us_of(HANDLE thread)
{
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(thread, &created, &ended, &kernel, &user))
        return 0;
    auto us = [](const FILETIME &t) {
        // FILETIME counts units of 100 ns, hence the division by 10. The high half is widened
        // before the shift, which would otherwise exceed its 32 bits.
        return double((ULONGLONG(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10;
    };
    return us(kernel) + us(user);
}

double thread_cpu_us()
{
    return cpu_us_of(GetCurrentThread());
}

double process_cpu_us(DWORD pid, int &threads)
{
    // Wine 8 answers GetProcessTimes for another process with no CPU time at all, while
    // GetThreadTimes reads any thread's from the system: so the threads are summed.
    threads = 0;
    double total = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    THREADENTRY32 entry = {};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // A thread snapshot covers the whole system whatever process id is passed, so the owner is
        // checked here.
        if (entry.th32OwnerProcessID != pid)
            continue;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        // A thread may have ended since the snapshot; it adds neither time nor to the thread
        // count.
        if (!thread)
            continue;
        total += cpu_us_of(thread);
        ++threads;
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return total;
}

double thread_cycles()
{
    using CycleFn = BOOL(WINAPI *)(HANDLE, PULONG64);
    // Looked up once, at run time, so that the program still loads where kernel32 lacks the call.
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
    // Clears the bytes after the two pairs set below, 0x01 with 0xFF and 0x02 with 0x0F.
    memset(command, 0, sizeof command);
    command[0] = CMD_PORT_IO;
    command[1] = 0x01;
    command[2] = 0xFF;
    command[3] = 0x02;
    command[4] = 0x0F;
}
