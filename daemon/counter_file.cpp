/*
 * Carries the input lines' counts from one run to the next as text, one line a board: its name,
 * then 12 decimal counts. The reader refills the caller's list from the lines that parse whole,
 * and the writer puts out the same layout, so the two must change together.
 */
#include "counter_file.h"

#include "daemon_config.h"
#include "daemon_log.h"
#include "state_file.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// Set by a failed save and cleared by the next good one, so that a lasting failure is logged once,
// not at every save.
bool unsaved_told = false;

}  // namespace

void read_counter_file(const std::string &file, KeptCounts &counts)
{
    counts.clear();
    FILE *text = fopen(file.c_str(), "r");
    if (!text) {
        // No file yet is no error: the list stays empty, unlogged.
        if (errno != ENOENT)
            log_line("can't read the counter file %s: %s; counting from 0", file.c_str(),
                     strerror(errno));
        return;
    }
    char line[512];
    for (int number = 1; fgets(line, sizeof line, text); ++number) {
        if (line[0] == '#' || line[0] == '\n')
            continue;
        std::istringstream words(line);
        std::string name;
        BoardCounts read;
        bool good = bool(words >> name) && is_board_name(name);
        for (int port = 0; good && port < 2; ++port)
            for (int each = 0; good && each < (port == 0 ? 8 : 4); ++each) {
                // Wider than the 32 bits kept, so that 4294967296 is refused rather than cut to 0
                // by the cast.
                unsigned long long count = 0;
                good = bool(words >> count) && count <= 0xFFFFFFFFull;
                read.count[port][each] = uint32_t(count);
            }
        std::string more;
        // A thirteenth word drops the whole line, as a missing count does.
        if (!good || words >> more) {
            log_line("%s:%d: not NAME and 12 counts; left out", file.c_str(), number);
            continue;
        }
        counts.emplace_back(name, read);
    }
    fclose(text);
}

bool write_counter_file(const std::string &file, const KeptCounts &counts)
{
    std::string text = "# The input lines' counts, J1's lines 0-7 and J2's 0-3; written by "
                       "kestrumd.\n";
    for (const auto &board : counts) {
        text += board.first;
        for (int port = 0; port < 2; ++port)
            for (int each = 0; each < (port == 0 ? 8 : 4); ++each)
                text += " " + std::to_string(board.second.count[port][each]);
        text += "\n";
    }
    const int why = replace_file(file, text);
    if (why) {
        if (!unsaved_told)
            log_line("can't write the counts to %s (%s); they are kept while kestrumd runs",
                     file.c_str(), strerror(why));
        unsaved_told = true;
        return false;
    }
    unsaved_told = false;
    return true;
}
