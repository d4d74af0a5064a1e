// The control channel of the simulated board: pipe names of a session and one command's round
// trip. Shared by the board server, the stand-in DLLs and the test client.
#pragma once

#include <string>

enum SimReply { SIM_OK, SIM_REFUSED, SIM_UNREACHABLE };

// The session the stand-ins use: KESTRUM_SIM read now, so a test can set it in-process.
std::wstring sim_session_name();
// \\.\pipe\kestrum-sim.<session>.<suffix>: suffix is a board's index or "ctl".
std::wstring sim_pipe_name(const std::wstring &session, const std::wstring &suffix);

// Sends one command line to the session's server. answer receives the lines before the final
// one; on SIM_REFUSED it receives the reason given after "error ".
SimReply sim_control_call(const std::wstring &session, const std::string &command,
                          std::string &answer);

// Splits one config line "board KEY=VALUE ... # comment" into its first word and the rest;
// false for a blank or comment-only line.
bool split_config_line(const std::string &line, std::string &word, std::string &settings);

struct SettingWord {
    const char *name;
    long *value;
};

// Fills each listed value found as NAME=VALUE among the words of text; others stay as they are.
void parse_setting_words(const std::string &text, const SettingWord *words, size_t count);

std::string sim_narrow(const std::wstring &text);
std::wstring sim_widen(const std::string &text);
