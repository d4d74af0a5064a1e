// What kestrum-cli writes: records on standard output, one a line, and errors on standard
// error, all plain ASCII.
#pragma once

#include "path_char.h"

#include <cstddef>
#include <cstdint>

// "0xa5(10100101)": a byte in hex and as bits 7 to 0, as the panel's status lines give it.
constexpr size_t PORT_VALUE_SIZE = sizeof "0xa5(10100101)";
void format_port_value(uint32_t value, char (&text)[PORT_VALUE_SIZE]);

// Copies text into out as ASCII, each other character as '?', cut to fit size.
void ascii_text(const PathChar *text, char *out, size_t size);

// Turns UTF-8 text into printable ASCII in place, each other character as one '?', as
// ascii_text does with a path of the platform's own.
void ascii_from_utf8(char *text);

// Prints one record and a line end, and hands it on at once; false when standard output
// can't be written, now or at an earlier record (after the first failure nothing more is
// written).
bool print_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Whether every record printed reached standard output.
enum OutputState {
    OUTPUT_WRITTEN,
    OUTPUT_READER_GONE,   // its reader went away (a closed pipe)
    OUTPUT_FAILED,        // anything else: a full disk, a closed handle, ...
};
OutputState output_state();
// With OUTPUT_FAILED: why, as the system told it.
const char *output_failure();

// Prints "kestrum-cli: " and the message as one line on standard error.
void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
