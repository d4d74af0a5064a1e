// The text of the simulated board's control channel, apart from how it travels: an answer's
// final line, config lines and NAME=VALUE words. Portable: the board servers of both platforms,
// the stand-ins and the test client share it.
#pragma once

#include <cstddef>
#include <string>

enum SimReply { SIM_OK, SIM_REFUSED, SIM_UNREACHABLE };

// Where the final "ok" or "error ..." line of a complete answer starts; npos while more is to
// come.
size_t sim_answer_end(const std::string &text);
// Splits a complete answer: SIM_OK with the lines before "ok", or SIM_REFUSED with the reason
// given after "error ".
SimReply sim_split_answer(const std::string &text, std::string &answer);

// Takes the first whole line (without its "\n" or "\r\n") off text received so far; false
// while no whole line has come.
bool take_line(std::string &pending, std::string &line);

// Splits one config line "board KEY=VALUE ... # comment" into its first word and the rest;
// false for a blank or comment-only line.
bool split_config_line(const std::string &line, std::string &word, std::string &settings);

struct SettingWord {
    const char *name;
    long *value;
};

// Fills each listed value found as NAME=VALUE among the words of text; others stay as they are.
void parse_setting_words(const std::string &text, const SettingWord *words, size_t count);
