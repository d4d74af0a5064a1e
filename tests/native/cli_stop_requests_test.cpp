// kestrum-cli's stop handling on Linux, in this process with no board: watch's wait ends on
// SIGINT, SIGTERM and a reader of standard output that has gone (pulse's on the signals
// alone), and a signalfd that can't be made ends watch with exit code 4 before its first
// exchange. Each leaves the signal mask as it found it.
#include "cli_commands.h"
#include "cli_system.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Standard output on another descriptor while it lives.
struct StdoutOn {
    int saved;
    explicit StdoutOn(int replacement)
    {
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        if (replacement >= 0)
            dup2(replacement, STDOUT_FILENO);
        else
            close(STDOUT_FILENO);
    }
    ~StdoutOn()
    {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
};

bool blocked(int signal_number)
{
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal_number);
}

TEST(CliStopRequests, ASignalOrAReaderThatWentAwayEndsTheWait)
{
    const struct {
        const char *what;
        int raised;         // a signal raised once the requests are taken, or 0
        bool reader_gone;   // standard output a pipe whose reader has gone
        bool reader_there;  // standard output a pipe whose reader is still there
        bool closed;        // standard output no open descriptor
        bool watch_reader;  // as watch takes them (pulse does not watch the reader)
        bool stops;
    } cases[] = {
        {"nothing", 0, false, false, false, true, false},
        {"SIGINT", SIGINT, false, false, false, true, true},
        {"SIGTERM", SIGTERM, false, false, false, true, true},
        {"a reader that went away", 0, true, false, false, true, true},
        {"a reader that is still there", 0, false, true, false, true, false},
        {"a closed standard output", 0, false, false, true, true, false},
        {"pulse: SIGINT", SIGINT, true, false, false, false, true},
        {"pulse: SIGTERM", SIGTERM, false, false, false, false, true},
        {"pulse: a reader that went away", 0, true, false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int pipe_ends[2] = {-1, -1};
        if (c.reader_gone || c.reader_there) {
            ASSERT_EQ(pipe(pipe_ends), 0);
            if (c.reader_gone) {
                close(pipe_ends[0]);
                pipe_ends[0] = -1;
            }
        }
        bool started = false, stopped = false;
        {
            const StdoutOn out(c.closed ? -1 : pipe_ends[1] >= 0 ? pipe_ends[1] : STDOUT_FILENO);
            started = start_stop_requests(0, c.watch_reader);
            if (started) {
                if (c.raised)
                    raise(c.raised);
                // Long enough to be sure that nothing came; ends at once when something did.
                stopped = stop_requested(c.stops ? 20000 : 50);
                end_stop_requests();
            }
        }
        for (int end : pipe_ends)
            if (end >= 0)
                close(end);
        ASSERT_TRUE(started);
        EXPECT_EQ(stopped, c.stops);
        EXPECT_FALSE(blocked(SIGINT));
        EXPECT_FALSE(blocked(SIGTERM));
    }
}

TEST(CliStopRequests, NoDescriptorForTheSignalfdEndsWatchWithFourBeforeItsFirstExchange)
{
    rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    testing::internal::CaptureStderr();
    // The lowest free descriptor number is the next one opened: as the limit, it is refused.
    const int lowest_free = dup(STDIN_FILENO);
    close(lowest_free);
    rlimit none_left = saved;
    none_left.rlim_cur = rlim_t(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
    CliRequest request = {};
    request.command = CLI_WATCH;
    // No board: had watch gone on to exchange, it would end with EXIT_NO_ANSWER.
    kestrum_board *board = nullptr;
    const int result = run_watch(request, board);
    setrlimit(RLIMIT_NOFILE, &saved);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, EXIT_SYSTEM);
    EXPECT_EQ(err, "kestrum-cli: can't take Ctrl+C or SIGTERM: Too many open files\n");
    EXPECT_FALSE(blocked(SIGINT));
    EXPECT_FALSE(blocked(SIGTERM));
}

}  // namespace
