// The notations of a value, as kestrum-cli takes one on its command line and kestrumd in a
// port's set payload: hex (0xA5), binary (0b10100101) or decimal, digits alone, with no sign or
// blank.
#pragma once

#include <cstddef>
#include <cstdint>

enum ValueResult { VALUE_OK, VALUE_NOT_A_NUMBER, VALUE_OUT_OF_RANGE };

// Reads the length characters at text, which need not end in a NUL, as a value from 0 to max.
// value is written only on VALUE_OK. Every character is read before the range is told, so that
// "0x1FFzz" is not a number rather than out of range.
ValueResult read_value(const char *text, size_t length, uint32_t max, uint32_t &value);
ValueResult read_value(const wchar_t *text, size_t length, uint32_t max, uint32_t &value);
