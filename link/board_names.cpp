#include "board_names.h"

#include <cstdint>

namespace {

bool kept_as_is(unsigned char c, size_t at)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // A name never starts with '.': it would be a hidden file, or "." or "..".
    return c == '-' || c == '_' || (c == '.' && at > 0);
}

// FNV-1a: a long name's end tells texts apart that share their first hundred bytes.
uint32_t text_hash(const char *text)
{
    uint32_t hash = 2166136261u;
    for (; *text; ++text)
        hash = (hash ^ uint8_t(*text)) * 16777619u;
    return hash;
}

// Writes the low digits hex digits of value, upper case, at text.
void write_hex(uint32_t value, int digits, char *text)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        text[i] = DIGITS[value & 0xF];
}

}  // namespace

void make_board_name(const char *serial, const char *place, char (&name)[BOARD_NAME_SIZE])
{
    const char *text = serial && *serial ? serial : place ? place : "";
    size_t whole = 0;
    for (size_t i = 0; text[i]; ++i)
        whole += kept_as_is(static_cast<unsigned char>(text[i]), whole) ? 1 : 3;
    // Room for the text alone, or for its start and then '~' and eight hex digits.
    const size_t room = whole < BOARD_NAME_SIZE ? whole : BOARD_NAME_SIZE - 1 - 9;
    size_t length = 0;
    for (const char *c = text; *c; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        const bool as_is = kept_as_is(byte, length);
        if (length + (as_is ? 1 : 3) > room)
            break;
        if (as_is) {
            name[length++] = char(byte);
        } else {
            name[length] = '%';
            write_hex(byte, 2, name + length + 1);
            length += 3;
        }
    }
    if (whole >= BOARD_NAME_SIZE) {
        name[length] = '~';
        write_hex(text_hash(text), 8, name + length + 1);
        length += 9;
    }
    name[length] = '\0';
}
