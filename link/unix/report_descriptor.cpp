/*
 * Walks a HID report descriptor once, item by item, and sums the bits of each report by ID and
 * direction. Global items only change the current state; an Input or Output item spends it, adding
 * size times count to the report whose ID is current. The largest sums become byte lengths at the
 * end, so a failed parse leaves the caller's lengths untouched.
 */
#include "report_descriptor.h"

namespace {

// HID item prefixes: the tag in bits 4 to 7, the type in bits 2 and 3, the data size in bits
// 0 and 1 (3 meaning 4 bytes).
enum ItemType { TYPE_MAIN = 0, TYPE_GLOBAL = 1 };
enum MainTag { TAG_INPUT = 0x8, TAG_OUTPUT = 0x9 };
enum GlobalTag { TAG_REPORT_SIZE = 0x7, TAG_REPORT_ID = 0x8, TAG_REPORT_COUNT = 0x9,
                 TAG_PUSH = 0xA, TAG_POP = 0xB };
constexpr uint8_t LONG_ITEM = 0xFE;
constexpr int STACK_DEPTH = 16;

struct Globals {
    uint32_t report_size;
    uint32_t report_count;
    uint8_t report_id;
};

}  // namespace

bool report_lengths_from_descriptor(const uint8_t *descriptor, size_t size,
                                    uint16_t &input_length, uint16_t &output_length)
{
    // Bits of each report, by report ID (0 for a device that numbers none) and direction.
    static_assert(sizeof(uint64_t) * 256 * 2 <= 4096, "kept on the stack");
    uint64_t bits[256][2] = {};
    Globals globals = {0, 0, 0};
    Globals stack[STACK_DEPTH];
    int depth = 0;

    for (size_t at = 0; at < size;) {
        const uint8_t prefix = descriptor[at];
        if (prefix == LONG_ITEM) {
            // The first test keeps size - at - 3 from wrapping below zero and makes the length
            // byte at + 1 readable.
            if (size - at < 3 || size - at - 3 < descriptor[at + 1])
                return false;
            at += 3 + descriptor[at + 1];
            continue;
        }
        const size_t data_size = (prefix & 3) == 3 ? 4 : prefix & 3;
        if (size - at - 1 < data_size)
            return false;
        uint32_t data = 0;
        for (size_t i = 0; i < data_size; ++i)
            data |= uint32_t(descriptor[at + 1 + i]) << (8 * i);
        at += 1 + data_size;

        // A tag means something only with its type: 0x81 is Input (type 0, tag 8), 0x85 is Report
        // ID (type 1, tag 8).
        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;
        if (type == TYPE_MAIN && (tag == TAG_INPUT || tag == TAG_OUTPUT)) {
            uint64_t &total = bits[globals.report_id][tag == TAG_OUTPUT];
            // The product of two 32-bit values needs 64 bits; the limit below keeps the running
            // total small enough that the next addition can't overflow.
            total += uint64_t(globals.report_size) * globals.report_count;
            if (total > 8 * 65535u)
                return false;
        } else if (type == TYPE_GLOBAL) {
            if (tag == TAG_REPORT_SIZE)
                globals.report_size = data;
            else if (tag == TAG_REPORT_COUNT)
                globals.report_count = data;
            else if (tag == TAG_REPORT_ID)
                globals.report_id = uint8_t(data);
            else if (tag == TAG_PUSH && depth < STACK_DEPTH)
                stack[depth++] = globals;
            else if (tag == TAG_POP && depth > 0)
                globals = stack[--depth];
        }
    }

    uint64_t largest[2] = {0, 0};
    for (const auto &report : bits)
        for (int direction = 0; direction < 2; ++direction)
            if (report[direction] > largest[direction])
                largest[direction] = report[direction];
    // A report's bytes round up, and the report ID byte comes first, numbered or not.
    uint64_t lengths[2];
    for (int direction = 0; direction < 2; ++direction) {
        // For example, 64 fields of 8 bits are 512 bits, so 64 + 1 = 65 bytes.
        lengths[direction] = largest[direction] ? (largest[direction] + 7) / 8 + 1 : 0;
        // 524280 bits pass the loop's limit but give 65536 here, which uint16_t would cut to 0.
        if (lengths[direction] > 65535)
            return false;
    }
    input_length = uint16_t(lengths[0]);
    output_length = uint16_t(lengths[1]);
    return true;
}
