/*
 * Formats each event as one timestamped text line, keeps it in memory for reading back by board,
 * and passes it to the server's record writer.
 */
#include "server_record.h"

#include "server_commands.h"

#include <vector>

namespace {

struct RecordLine {
    // Kept beside the text so that filtering needs no parsing.
    int board;
    std::string line;
};

std::vector<RecordLine> record;

} // namespace

void record_event(int board, const char *kind, const Report *bytes)
{
    std::string line = std::to_string(server_now_us()) + " " + std::to_string(board) + " " + kind;
    if (bytes) {
        static const char digits[] = "0123456789abcdef";
        line += ' ';
        for (uint8_t byte : *bytes) {
            // High nibble first: byte 0x0a becomes "0a", always two digits.
            line += digits[byte >> 4];
            line += digits[byte & 15];
        }
    }
    record.push_back({board, line});
    server_write_record(line + "\n");
}

std::string record_lines(int board)
{
    std::string lines;
    // Oldest first; no match gives an empty string.
    for (const RecordLine &each : record)
        if (board < 0 || each.board == board)
            lines += each.line + "\n";
    return lines;
}

void record_clear()
{
    record.clear();
}
