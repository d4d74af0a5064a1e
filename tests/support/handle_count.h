// Counts the handles this process holds, for tests that look for handle leaks.
#pragma once

#include <windows.h>

// Wine 8 answers GetProcessHandleCount with 0, and its system-wide handle table query
// (NtQuerySystemInformation class 16) can crash the wineserver while other processes come and
// go, taking every test of the run down with it. So each plausible handle value is asked about
// on its own: Wine hands out the lowest free multiple of 4, so a process's handles stay small.
inline int own_handle_count()
{
    constexpr UINT_PTR LAST_HANDLE_VALUE = 0x10000;
    int count = 0;
    for (UINT_PTR value = 4; value <= LAST_HANDLE_VALUE; value += 4) {
        DWORD flags;
        count += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
    }
    return count;
}
