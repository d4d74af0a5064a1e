/*
 * Parses the control channel's text without doing any input or output. sim_answer_end decides
 * whether the text received so far is complete, and sim_split_answer builds on it to separate
 * result and content. The other functions cut received text into lines, and lines into words and
 * numbers.
 */
#include "sim_words.h"

#include <cstdlib>
#include <sstream>

size_t sim_answer_end(const std::string &text)
{
    if (text.empty() || text.back() != '\n')
        return std::string::npos;
    // Starts before the final newline to find the one ahead of it: in "a\nok\n" that is at 1, so
    // the last line starts at 2.
    const size_t previous = text.rfind('\n', text.size() - 2);
    const size_t start = previous == std::string::npos ? 0 : previous + 1;
    if (text.compare(start, 3, "ok\n") == 0 || text.compare(start, 5, "error") == 0)
        return start;
    return std::string::npos;
}

SimReply sim_split_answer(const std::string &text, std::string &answer)
{
    const size_t last = sim_answer_end(text);
    if (last == std::string::npos) {
        answer.clear();
        return SIM_UNREACHABLE;
    }
    if (text.compare(last, 3, "ok\n") == 0) {
        answer = text.substr(0, last);
        return SIM_OK;
    }
    // "error busy\n" gives "busy"; a bare "error\n" gives an empty reason.
    const size_t reason = text.compare(last, 6, "error ") == 0 ? last + 6 : last + 5;
    answer = text.substr(reason, text.size() - 1 - reason);
    return SIM_REFUSED;
}

bool take_line(std::string &pending, std::string &line)
{
    const size_t end = pending.find('\n');
    if (end == std::string::npos)
        return false;
    line = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

bool split_config_line(const std::string &line, std::string &word, std::string &settings)
{
    std::istringstream words(line.substr(0, line.find('#')));
    if (!(words >> word))
        return false;
    // With nothing after the word, settings keeps its old content, so callers should pass an empty
    // string.
    std::getline(words >> std::ws, settings);
    return true;
}

void parse_setting_words(const std::string &text, const SettingWord *words, size_t count)
{
    std::istringstream stream(text);
    std::string word;
    while (stream >> word) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string name = word.substr(0, equals);
        // Base 0 accepts hex, so "0x10" gives 16. When a name occurs twice, the later word wins.
        for (size_t i = 0; i < count; ++i)
            if (name == words[i].name)
                *words[i].value = strtol(word.c_str() + equals + 1, nullptr, 0);
    }
}
