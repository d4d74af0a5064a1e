// The control channel of the simulated board: pipe names of a session and one command's round
// trip. Shared by the board server, the stand-in DLLs and the test client.
#pragma once

#include "sim_words.h"

#include <string>

// The session the stand-ins use: KESTRUM_SIM read now, so a test can set it in-process.
std::wstring sim_session_name();
// \\.\pipe\kestrum-sim.<session>.<suffix>: suffix is a board's index or "ctl".
std::wstring sim_pipe_name(const std::wstring &session, const std::wstring &suffix);

// Sends one command line to the session's server. answer receives the lines before the final
// one; on SIM_REFUSED it receives the reason given after "error ".
SimReply sim_control_call(const std::wstring &session, const std::string &command,
                          std::string &answer);

std::string sim_narrow(const std::wstring &text);
std::wstring sim_widen(const std::string &text);
