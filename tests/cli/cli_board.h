// What the simulated board saw of kestrum-cli, in the terms of the CLI tests.
#pragma once

#include "sim_client.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// The 65-byte output report that carries a command whose first bytes are given, zeros after.
inline std::vector<uint8_t> command_report(std::initializer_list<uint8_t> command)
{
    std::vector<uint8_t> report(65, 0);
    std::copy(command.begin(), command.end(), report.begin() + 1);
    return report;
}

// Every output report the board got, in order.
inline std::vector<std::vector<uint8_t>> reports_sent(int board = -1)
{
    std::vector<std::vector<uint8_t>> reports;
    for (const SimEvent &event : sim_outputs(board))
        reports.push_back(event.bytes);
    return reports;
}

inline size_t opens_of(int board = -1)
{
    size_t opens = 0;
    for (const SimEvent &event : sim_record(board))
        opens += event.kind == SimEvent::Open;
    return opens;
}

// A board's device path as the CLI prints it.
inline std::string narrow_path(int board)
{
    const std::wstring path = sim_device_path(board);
    return std::string(path.begin(), path.end());
}

// Lines of text with CR LF line ends, as a console program writes them.
inline std::string crlf_lines(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\r\n";
    return text;
}
