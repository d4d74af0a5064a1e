// The figures the leak tests rest on.
#include "process_figures.h"

#include <gtest/gtest.h>

// The handle counter sees a handle come and go.
TEST(HandleCount, SeesAHandleComeAndGo)
{
    const long before = handle_count(GetCurrentProcess());
    HANDLE events[3];
    for (HANDLE &event : events)
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(handle_count(GetCurrentProcess()), before + 3);
    for (HANDLE event : events)
        CloseHandle(event);
    EXPECT_EQ(handle_count(GetCurrentProcess()), before);
}
