// kestrumd's log: one line per event on standard error, which systemd's journal takes; more with
// --verbose. A line is written whole with one write(), so lines of two threads never mix.
#pragma once

// Whether the verbose lines are written too.
void set_log_verbose(bool verbose);
bool log_is_verbose();

// "kestrumd: " and the message, as one line.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same, only with --verbose.
void log_verbose(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Copies what a peer sent into printable ASCII for a log line: any other byte as '?', cut to
// size - 1 bytes with "..." when longer.
void printable_text(const void *bytes, int length, char *text, int size);
