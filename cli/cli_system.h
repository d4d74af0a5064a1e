// What kestrum-cli asks of the operating system, each platform its own way (cli/windows/,
// cli/unix/): the local time and a monotonic clock, the end of watch and pulse on a stop
// request, why standard output could not be written, and advice on access to a board.
#pragma once

#include <cstddef>
#include <cstdint>

// "2024-05-31 23:59:59.123": the local time now, to the millisecond.
constexpr size_t TIMESTAMP_SIZE = sizeof "2024-05-31 23:59:59.123";
void format_timestamp(char (&text)[TIMESTAMP_SIZE]);

// Microseconds from some fixed moment, never set back, as pulse times its line.
uint64_t monotonic_us();

// What ends watch from outside, as the usage text names it.
extern const char STOP_REQUESTS[];

// Makes ready to take stop requests while watch polls the given board (as messages name it),
// or pulse holds a line on; false, with the cause told on standard error, when they can't be
// taken. With watch_reader false, a reader of standard output that went away is no stop
// request (a pulse lasts its time whoever reads its lines).
bool start_stop_requests(const char *board, bool watch_reader = true);
// Waits up to milliseconds for a stop request; true as soon as one has come, or as soon as
// the reader of standard output has gone away, which ends watch the same way.
// (On Windows the reader is watched only when standard output is a pipe of the system's.)
bool stop_requested(uint32_t milliseconds);
// Tells that watch has closed the connection and ends taking stop requests.
void end_stop_requests();

// After a write to standard output has failed: true when it failed because the reader went
// away (a closed pipe); otherwise false, with the cause as the system tells it in cause.
constexpr size_t WRITE_FAILURE_SIZE = 64;
bool write_failed_for_reader(char (&cause)[WRITE_FAILURE_SIZE]);

// What a user does to be allowed to open a board that is there but denied to them.
extern const char NO_ACCESS_ADVICE[];
