/*
 * Formats port bytes and text as ASCII and writes the program's output lines. Records pass a
 * one-way latch: the first failed write sets the state and its cause, which stay for callers to
 * read afterwards. Error messages bypass the latch, so they can still report that failure.
 */
#include "cli_output.h"

#include "cli_system.h"

#include <cstdarg>
#include <cstdio>

void format_port_value(uint32_t value, char (&text)[PORT_VALUE_SIZE])
{
    char bits[9];
    for (int i = 0; i < 8; ++i)
        bits[i] = (value >> (7 - i)) & 1 ? '1' : '0';
    bits[8] = '\0';
    // The text fills the buffer exactly: 0x0F gives "0x0f(00001111)", 14 characters and the
    // terminator.
    snprintf(text, sizeof text, "0x%02x(%s)", unsigned(value & 0xFF), bits);
}

void ascii_text(const PathChar *text, char *out, size_t size)
{
    size_t length = 0;
    // Stops one short of size to leave room for the terminator, so size must be at least 1.
    for (; text[length] && length + 1 < size; ++length)
        out[length] = text[length] >= 0x20 && text[length] < 0x7F ? char(text[length]) : '?';
    out[length] = '\0';
}

namespace {

OutputState state = OUTPUT_WRITTEN;
char failure[WRITE_FAILURE_SIZE];

}  // namespace

bool print_line(const char *format, ...)
{
    if (state != OUTPUT_WRITTEN)
        return false;
    va_list values;
    va_start(values, format);
    vfprintf(stdout, format, values);
    va_end(values);
    fputc('\n', stdout);
    // ferror also catches a write that failed before the flush.
    if (fflush(stdout) == 0 && !ferror(stdout))
        return true;
    // Called straight after the failure, since it reads the error code that another library call
    // could overwrite.
    state = write_failed_for_reader(failure) ? OUTPUT_READER_GONE : OUTPUT_FAILED;
    return false;
}

OutputState output_state()
{
    return state;
}

const char *output_failure()
{
    return failure;
}

void print_error(const char *format, ...)
{
    fputs("kestrum-cli: ", stderr);
    va_list values;
    va_start(values, format);
    vfprintf(stderr, format, values);
    va_end(values);
    fputc('\n', stderr);
    fflush(stderr);
}

void ascii_from_utf8(char *text)
{
    // Each byte read writes at most one, so out never overtakes in.
    char *out = text;
    for (const char *in = text; *in; ++in) {
        const unsigned char byte = static_cast<unsigned char>(*in);
        // A continuation byte belongs to the character its lead byte already stands for.
        if ((byte & 0xC0) != 0x80)
            *out++ = byte >= 0x20 && byte < 0x7F ? char(byte) : '?';
    }
    *out = 0;
}
