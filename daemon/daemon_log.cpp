/*
 * Formats each message on the stack and sends it to standard error. Both log functions share one
 * writer, and the verbose one first tests an atomic flag, so threads can read or change it without
 * a lock.
 */
#include "daemon_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

std::atomic<bool> verbose_lines{false};

void write_line(const char *format, va_list values)
{
    char line[1024] = "kestrumd: ";
    const size_t start = strlen(line);
    // The result is the length the whole message needed, not what fitted, so end is clamped below:
    // a 2000-byte message gives 2010, cut to 1022, which leaves room for the newline.
    int length = vsnprintf(line + start, sizeof line - start - 1, format, values);
    size_t end = length < 0 ? start : start + size_t(length);
    if (end > sizeof line - 2)
        end = sizeof line - 2;
    line[end] = '\n';
    ssize_t written;
    do
        written = write(STDERR_FILENO, line, end + 1);
    while (written < 0 && errno == EINTR);
}

}  // namespace

void set_log_verbose(bool verbose)
{
    verbose_lines = verbose;
}

bool log_is_verbose()
{
    return verbose_lines;
}

void log_line(const char *format, ...)
{
    va_list values;
    va_start(values, format);
    write_line(format, values);
    va_end(values);
}

void log_verbose(const char *format, ...)
{
    if (!verbose_lines)
        return;
    va_list values;
    va_start(values, format);
    write_line(format, values);
    va_end(values);
}

void printable_text(const void *bytes, int length, char *text, int size)
{
    const unsigned char *from = static_cast<const unsigned char *>(bytes);
    if (size <= 0)
        return;
    const int room = size - 1;
    // With size 8 and length 20, four bytes and "..." fill the seven places before the NUL. Under
    // three places there are no dots.
    const bool cut = length > room && room >= 3;
    const int shown = cut ? room - 3 : length < room ? length : room;
    int i = 0;
    for (; i < shown; ++i)
        text[i] = from[i] >= 0x20 && from[i] < 0x7F ? char(from[i]) : '?';
    if (cut)
        for (int dot = 0; dot < 3; ++dot)
            text[i++] = '.';
    text[i] = '\0';
}
