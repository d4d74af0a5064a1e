// Figures of a process that the fault tests and the benchmarks compare: its handles and memory,
// the heap bytes that our code in this process holds, and the microsecond clock that times them.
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
// Counts, from the first call on, the heap bytes that the modules of this build (this exe and
// the DLLs loaded from its folder, the stand-ins among them) take from the C runtime through
// their import tables; false if that can't be set up. Unlike the heap's own figures it is
// blind to what the heap keeps for itself: its low-fragmentation front end takes a group of
// small blocks as one busy block and keeps the group when all of them are freed (Wine 10's
// heap made such groups within a test of the 32-bit build), and a leaked block in a group
// already made would not show in the heap's figures at all.
bool count_owned_heap();
// Bytes those modules allocated minus bytes they freed since counting began (below zero when
// they freed older blocks): the difference of two readings is what they took and kept.
long long owned_heap_bytes();
// Replaces every import slot of module that holds target with hook; how many were replaced,
// or -1 when a slot could not be made writable.
int patch_import_slots(HMODULE module, const void *target, const void *hook);
// Microseconds of QueryPerformanceCounter.
int64_t now_us();
