// Counts heap allocations made on one thread by this module's statically linked code: every
// import-table call to the C runtime's and the process heap's allocators, the C runtime's own
// heap calls made outside those, and operator new.
#pragma once

#include <cstdio>

enum AllocKind {
    ALLOC_MALLOC, ALLOC_CALLOC, ALLOC_REALLOC, ALLOC_WCSDUP, ALLOC_STRDUP, ALLOC_NEW,
    ALLOC_HEAP_ALLOC, ALLOC_HEAP_REALLOC, ALLOC_LOCAL_ALLOC, ALLOC_LOCAL_REALLOC,
    ALLOC_GLOBAL_ALLOC, ALLOC_GLOBAL_REALLOC, ALLOC_VIRTUAL_ALLOC,
    ALLOC_CRT_HEAP_ALLOC, ALLOC_CRT_HEAP_REALLOC,
    ALLOC_FREE, ALLOC_DELETE, ALLOC_HEAP_FREE,
    ALLOC_KINDS
};

struct AllocCounts {
    long calls[ALLOC_KINDS];
};

// Patches the import tables of this exe and of msvcrt.dll; false if a slot could not be
// written. Counting is off until alloc_counting_start.
bool alloc_counters_install();
// Counts from now on, only calls made on the calling thread.
void alloc_counting_start();
AllocCounts alloc_counting_stop();
// Allocating calls only (frees and deletes left out).
long alloc_total(const AllocCounts &counts);
// How many import-table slots were patched, in the exe and in msvcrt.dll.
int alloc_patched_slots_exe();
int alloc_patched_slots_crt();
void alloc_print(FILE *out, const AllocCounts &counts);
// Return addresses of the first allocating calls counted since the last start (for addr2line).
void alloc_print_callers(FILE *out);
// Makes one call of each counted kind through the patched paths and returns what was seen,
// so that a figure of 0 is known to come from hooks that work.
AllocCounts alloc_self_check();
const char *alloc_kind_name(int kind);
