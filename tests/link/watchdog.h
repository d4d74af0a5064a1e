// Shared by the board link's tests: runs a call that may block on the board under a watchdog.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

// Runs call on a thread of its own and returns whether it finished within timeout_ms. A call
// that hangs (a read that waits for a reply that never comes) can't be abandoned cleanly, so
// the test process ends at once with a failure line.
inline bool finishes_within(int timeout_ms, const std::function<void()> &call)
{
    std::packaged_task<void()> task(call);
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
        std::fprintf(stderr, "call still blocked after %d ms\n", timeout_ms);
        std::fflush(stderr);
        std::_Exit(3);
    }
    worker.join();
    return true;
}
