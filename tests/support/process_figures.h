// Figures of a process that the fault tests and the benchmarks compare: its handles and memory,
// the heap in use of this process, and the microsecond clock that times them.
#pragma once

#include <windows.h>

#include <cstdint>

// Wine 8 answers GetProcessHandleCount with 0 and leaves PrivateUsage at 0, so each figure
// says where it came from. Under Wine WorkingSetSize is the Linux resident set (VmRSS) and
// PagefileUsage the resident anonymous memory (RssAnon): the nearest to private bytes.
struct ProcessFigures {
    SIZE_T working_set;       // PROCESS_MEMORY_COUNTERS_EX::WorkingSetSize, bytes
    SIZE_T private_usage;     // PROCESS_MEMORY_COUNTERS_EX::PrivateUsage, bytes
    SIZE_T pagefile_usage;    // PROCESS_MEMORY_COUNTERS_EX::PagefileUsage, bytes
    DWORD handle_count_api;   // GetProcessHandleCount
    DWORD handles;            // GetProcessHandleCount, or where that gives 0, handle_count
};

ProcessFigures process_figures(HANDLE process);
// Private bytes as far as the platform tells them: PrivateUsage, or PagefileUsage where
// PrivateUsage is 0.
SIZE_T private_bytes(const ProcessFigures &figures);
// Handles open in process (this one, or another opened with PROCESS_DUP_HANDLE access),
// counted by probing each handle value on its own.
long handle_count(HANDLE process);
// Bytes in busy blocks of every heap of this process (HeapWalk); exact where pages are not.
SIZE_T heap_bytes_in_use();
// Microseconds of QueryPerformanceCounter.
int64_t now_us();
