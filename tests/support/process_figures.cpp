#include "process_figures.h"

#include <psapi.h>

ProcessFigures process_figures(HANDLE process)
{
    PROCESS_MEMORY_COUNTERS_EX memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&memory),
                         sizeof memory);
    DWORD api_handles = 0;
    GetProcessHandleCount(process, &api_handles);
    return {memory.WorkingSetSize, memory.PrivateUsage, memory.PagefileUsage, api_handles,
            api_handles ? api_handles : DWORD(handle_count(process))};
}

SIZE_T private_bytes(const ProcessFigures &figures)
{
    return figures.private_usage ? figures.private_usage : figures.pagefile_usage;
}

long handle_count(HANDLE process)
{
    // Wine 8 answers GetProcessHandleCount with 0, and its system-wide handle table query
    // (NtQuerySystemInformation class 16) can crash the wineserver while other processes come
    // and go, taking every test of the run down with it. So each plausible handle value is
    // asked about on its own: Wine hands out the lowest free multiple of 4, so a process's
    // handles stay small. A handle exists where it can be queried (in this process) or
    // duplicated (from another one).
    constexpr ULONG_PTR LAST_VALUE = 16384;
    const bool own = GetProcessId(process) == GetCurrentProcessId();
    long count = 0;
    for (ULONG_PTR value = 4; value <= LAST_VALUE; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        if (own) {
            DWORD flags;
            count += GetHandleInformation(handle, &flags) != FALSE;
            continue;
        }
        HANDLE copy = nullptr;
        if (DuplicateHandle(process, handle, GetCurrentProcess(), &copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
            ++count;
            CloseHandle(copy);
        }
    }
    return count;
}

SIZE_T heap_bytes_in_use()
{
    HANDLE heaps[64];
    DWORD count = GetProcessHeaps(64, heaps);
    if (count > 64)
        count = 64;
    SIZE_T busy = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (!HeapLock(heaps[i]))
            continue;
        PROCESS_HEAP_ENTRY entry = {};
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                busy += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    return busy;
}

int64_t now_us()
{
    static LARGE_INTEGER frequency;
    if (!frequency.QuadPart)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart / frequency.QuadPart * 1000000 +
           counter.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}
