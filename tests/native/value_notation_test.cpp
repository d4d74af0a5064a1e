// The value notations that kestrum-cli and kestrumd share (value_notation.h), natively under
// AddressSanitizer and UndefinedBehaviorSanitizer: each notation up to its limit, and what is
// no number at all, in the narrow characters of Linux and the wide ones of Windows alike.
#include "value_notation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A text byte by byte in wide characters, as Windows hands kestrum-cli its arguments.
std::wstring widened(const char *text)
{
    std::wstring wide;
    // The cast through unsigned char in the loop keeps a byte above 0x7F from being sign-extended
    // where char is signed: 0xC3 becomes the wide character 0x00C3. The loop ends at the first
    // NUL, so a text with a NUL inside it cannot pass through here.
    for (const char *c = text; *c; ++c)
        wide += wchar_t(static_cast<unsigned char>(*c));
    return wide;
}

}  // namespace

// Malformed text outranks a value that is too large: "0x1FFzz" is no number even though 0x1FF
// already exceeds 0xFF, so the whole text counts before the range does. Leading zeros mean neither
// octal nor overflow: "00255" is 255. The largest rows catch wraparound: 4294967296 is 2^32 and
// would wrap to 0 in 32 bits, 18446744073709551617 is 2^64 + 1 and would wrap to 1 in 64.
TEST(ValueNotation, EachNotationUpToItsLimit)
{
    const struct {
        const char *text;
        // The limit is inclusive: "15" passes with 0x0F, "16" does not.
        uint32_t max;
        ValueResult result;
        // Compared only in rows that expect VALUE_OK; the 0 in the others is filler.
        uint32_t value;
    } cases[] = {
        {"0xA5", 0xFF, VALUE_OK, 0xA5}, {"0xA5", 0x0F, VALUE_OUT_OF_RANGE, 0},
        {"0xa5", 0xFF, VALUE_OK, 0xA5}, {"0xa5", 0x0F, VALUE_OUT_OF_RANGE, 0},
        {"0XfF", 0xFF, VALUE_OK, 0xFF}, {"0XfF", 0x0F, VALUE_OUT_OF_RANGE, 0},
        {"0b10100101", 0xFF, VALUE_OK, 0xA5}, {"0b10100101", 0x0F, VALUE_OUT_OF_RANGE, 0},
        {"0B1111", 0xFF, VALUE_OK, 15}, {"0B1111", 0x0F, VALUE_OK, 15},
        {"165", 0xFF, VALUE_OK, 165}, {"165", 0x0F, VALUE_OUT_OF_RANGE, 0},
        {"00255", 0xFF, VALUE_OK, 255}, {"00255", 0x0F, VALUE_OUT_OF_RANGE, 0},
        {"0", 0xFF, VALUE_OK, 0}, {"0", 0x0F, VALUE_OK, 0},
        {"15", 0xFF, VALUE_OK, 15}, {"15", 0x0F, VALUE_OK, 15}, {"16", 0xFF, VALUE_OK, 16},
        {"16", 0x0F, VALUE_OUT_OF_RANGE, 0}, {"256", 0xFF, VALUE_OUT_OF_RANGE, 0},
        {"256", 0x0F, VALUE_OUT_OF_RANGE, 0},
        {"0x100", 0xFF, VALUE_OUT_OF_RANGE, 0}, {"0x100", 0x0F, VALUE_OUT_OF_RANGE, 0},
        {"0x10", 0xFF, VALUE_OK, 0x10}, {"0x10", 0x0F, VALUE_OUT_OF_RANGE, 0},
        {"0b10000", 0xFF, VALUE_OK, 16}, {"0b10000", 0x0F, VALUE_OUT_OF_RANGE, 0},
        {"0x", 0xFF, VALUE_NOT_A_NUMBER, 0}, {"0x", 0x0F, VALUE_NOT_A_NUMBER, 0},
        {"0b", 0xFF, VALUE_NOT_A_NUMBER, 0}, {"0b", 0x0F, VALUE_NOT_A_NUMBER, 0},
        {"0x 1", 0xFF, VALUE_NOT_A_NUMBER, 0},
        {"-1", 0xFF, VALUE_NOT_A_NUMBER, 0}, {"-1", 0x0F, VALUE_NOT_A_NUMBER, 0},
        {"+1", 0xFF, VALUE_NOT_A_NUMBER, 0}, {"+1", 0x0F, VALUE_NOT_A_NUMBER, 0},
        {"1.0", 0xFF, VALUE_NOT_A_NUMBER, 0}, {"1.0", 0x0F, VALUE_NOT_A_NUMBER, 0},
        {" 1", 0xFF, VALUE_NOT_A_NUMBER, 0}, {" 1", 0x0F, VALUE_NOT_A_NUMBER, 0},
        {"1 ", 0xFF, VALUE_NOT_A_NUMBER, 0}, {"1 ", 0x0F, VALUE_NOT_A_NUMBER, 0},
        {"", 0xFF, VALUE_NOT_A_NUMBER, 0}, {"", 0x0F, VALUE_NOT_A_NUMBER, 0},
        {"0x1FFzz", 0xFF, VALUE_NOT_A_NUMBER, 0}, {"0x1FFzz", 0x0F, VALUE_NOT_A_NUMBER, 0},
        {"0b102", 0xFF, VALUE_NOT_A_NUMBER, 0}, {"0b102", 0x0F, VALUE_NOT_A_NUMBER, 0},
        {"\xC3\xA9", 0xFF, VALUE_NOT_A_NUMBER, 0}, {"\xC3\xA9", 0x0F, VALUE_NOT_A_NUMBER, 0},
        {"99999999999999999999x", 0xFF, VALUE_NOT_A_NUMBER, 0},
        {"0xFFFFFFFFFFFFFFFFFFFF", 0xFF, VALUE_OUT_OF_RANGE, 0},
        {"0xFFFFFFFFFFFFFFFFFFFF", 0x0F, VALUE_OUT_OF_RANGE, 0},
        {"99999999999999999999", 0xFF, VALUE_OUT_OF_RANGE, 0},
        {"99999999999999999999", 0x0F, VALUE_OUT_OF_RANGE, 0},
        {"000000000000000000000000000000015", 0xFF, VALUE_OK, 15},
        {"000000000000000000000000000000015", 0x0F, VALUE_OK, 15},
        {"4294967295", 0xFFFFFFFF, VALUE_OK, 0xFFFFFFFF},
        {"0xFFFFFFFF", 0xFFFFFFFF, VALUE_OK, 0xFFFFFFFF},
        {"4294967296", 0xFFFFFFFF, VALUE_OUT_OF_RANGE, 0},
        {"18446744073709551617", 0xFFFFFFFF, VALUE_OUT_OF_RANGE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "text: '" << c.text << "' max " << c.max);
        // A failed read must leave the caller's variable alone, so such rows expect the starting
        // pattern back: "256" with max 0xFF still shows 0x12345678.
        const uint32_t expected = c.result == VALUE_OK ? c.value : 0x12345678u;
        uint32_t value = 0x12345678;
        EXPECT_EQ(read_value(c.text, strlen(c.text), c.max, value), c.result);
        EXPECT_EQ(value, expected) << "narrow";
        const std::wstring wide = widened(c.text);
        // Set back to the pattern, or the narrow result would hide a wide read that returns
        // VALUE_OK without storing anything.
        value = 0x12345678;
        EXPECT_EQ(read_value(wide.c_str(), wide.size(), c.max, value), c.result) << "wide";
        EXPECT_EQ(value, expected) << "wide";
    }
}

// A payload is no string: the length given is the text, whatever follows it or stands in it.
TEST(ValueNotation, ReadsTheLengthGivenAndNoFurther)
{
    uint32_t value = 0;
    // Only "165" is inside the length; a reader that went on to the space would refuse the text.
    EXPECT_EQ(read_value("165 and more", 3, 0xFF, value), VALUE_OK);
    EXPECT_EQ(value, 165u);
    EXPECT_EQ(read_value("0x1", 2, 0xFF, value), VALUE_NOT_A_NUMBER) << "the prefix alone";
    // The literal holds '1', the written NUL and its own terminator, so length 2 stays inside the
    // array.
    EXPECT_EQ(read_value("1\0", 2, 0xFF, value), VALUE_NOT_A_NUMBER) << "a NUL is no digit";
    // The length counts characters, not bytes: 3 covers '4', '2' and the NUL.
    EXPECT_EQ(read_value(L"42\0", 3, 0xFF, value), VALUE_NOT_A_NUMBER) << "wide";
    // Still the value of the first read: the three refused ones stored nothing.
    EXPECT_EQ(value, 165u);
}
