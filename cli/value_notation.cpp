/*
 * Both read_value overloads run one template, which picks the base from the prefix and then
 * accumulates digits, so narrow and wide text follow the same rules.
 */
#include "value_notation.h"

namespace {

// The value of a digit in base, or -1.
template <typename Char>
int digit_value(Char c, unsigned base)
{
    int digit = -1;
    if (c >= '0' && c <= '9')
        digit = int(c - '0');
    else if (c >= 'a' && c <= 'f')
        digit = int(c - 'a') + 10;
    else if (c >= 'A' && c <= 'F')
        digit = int(c - 'A') + 10;
    // The base check refuses a hex letter in decimal text: in "12a" the a gives 10, not below 10.
    return digit >= 0 && unsigned(digit) < base ? digit : -1;
}

template <typename Char>
ValueResult read_notation(const Char *text, size_t length, uint32_t max, uint32_t &value)
{
    unsigned base = 10;
    size_t at = 0;
    // A lone "0" is too short for a prefix and reads as decimal zero.
    if (length > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        base = 16, at = 2;
    else if (length > 1 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B'))
        base = 2, at = 2;
    // Empty text or a bare "0x" has no digits.
    if (at == length)
        return VALUE_NOT_A_NUMBER;
    // At most max before each step, so even times 16 plus 15 it fits 64 bits.
    uint64_t number = 0;
    bool too_large = false;
    for (; at < length; ++at) {
        const int digit = digit_value(text[at], base);
        if (digit < 0)
            return VALUE_NOT_A_NUMBER;
        number = number * base + unsigned(digit);
        if (number > max) {
            too_large = true;
            number = 0;   // keeps the product from wrapping round while the rest is checked
        }
    }
    if (too_large)
        return VALUE_OUT_OF_RANGE;
    value = uint32_t(number);
    return VALUE_OK;
}

}  // namespace

ValueResult read_value(const char *text, size_t length, uint32_t max, uint32_t &value)
{
    return read_notation(text, length, max, value);
}

ValueResult read_value(const wchar_t *text, size_t length, uint32_t max, uint32_t &value)
{
    return read_notation(text, length, max, value);
}
