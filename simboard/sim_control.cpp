#include "sim_control.h"

#include <windows.h>

#include <cstdlib>
#include <sstream>

// Reads the session from the environment; "default" when KESTRUM_SIM is unset or empty.
std::wstring sim_session_name()
{
    wchar_t value[128];
    const DWORD length = GetEnvironmentVariableW(L"KESTRUM_SIM", value, 128);
    if (length == 0 || length >= 128)
        return L"default";
    return std::wstring(value, length);
}

// Builds the pipe path of a board or of the control channel of a session.
std::wstring sim_pipe_name(const std::wstring &session, const std::wstring &suffix)
{
    return L"\\\\.\\pipe\\kestrum-sim." + session + L"." + suffix;
}

// Converts pipe names and command text, which are plain ASCII, to the control channel's bytes.
std::string sim_narrow(const std::wstring &text)
{
    std::string out;
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    out.resize(length);
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &out[0], length, nullptr,
                        nullptr);
    return out;
}

// Converts an answer's text back to the wide strings that device paths are.
std::wstring sim_widen(const std::string &text)
{
    std::wstring out;
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    out.resize(length);
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &out[0], length);
    return out;
}

// Opens the control pipe, waiting while every instance is busy; INVALID_HANDLE_VALUE when no
// server of that session runs.
static HANDLE open_control(const std::wstring &name)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            return pipe;
        if (GetLastError() != ERROR_PIPE_BUSY)
            return INVALID_HANDLE_VALUE;
        WaitNamedPipeW(name.c_str(), 100);
    }
    return INVALID_HANDLE_VALUE;
}

// Finds where the answer's last line starts once the text ends in a final "ok" or "error"
// line; npos while more is to come.
static size_t final_line_start(const std::string &text)
{
    if (text.empty() || text.back() != '\n')
        return std::string::npos;
    const size_t previous = text.rfind('\n', text.size() - 2);
    const size_t start = previous == std::string::npos ? 0 : previous + 1;
    if (text.compare(start, 3, "ok\n") == 0 || text.compare(start, 5, "error") == 0)
        return start;
    return std::string::npos;
}

SimReply sim_control_call(const std::wstring &session, const std::string &command,
                          std::string &answer)
{
    answer.clear();
    HANDLE pipe = open_control(sim_pipe_name(session, L"ctl"));
    if (pipe == INVALID_HANDLE_VALUE)
        return SIM_UNREACHABLE;

    const std::string line = command + "\n";
    DWORD written = 0;
    if (!WriteFile(pipe, line.data(), DWORD(line.size()), &written, nullptr) ||
        written != line.size()) {
        CloseHandle(pipe);
        return SIM_UNREACHABLE;
    }
    std::string text;
    size_t last = std::string::npos;
    char chunk[4096];
    while (last == std::string::npos) {
        DWORD got = 0;
        if (!ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) || got == 0) {
            CloseHandle(pipe);
            return SIM_UNREACHABLE;
        }
        text.append(chunk, got);
        last = final_line_start(text);
    }
    CloseHandle(pipe);

    if (text.compare(last, 3, "ok\n") == 0) {
        answer = text.substr(0, last);
        return SIM_OK;
    }
    const size_t reason = text.compare(last, 6, "error ") == 0 ? last + 6 : last + 5;
    answer = text.substr(reason, text.size() - 1 - reason);
    return SIM_REFUSED;
}

bool split_config_line(const std::string &line, std::string &word, std::string &settings)
{
    std::istringstream words(line.substr(0, line.find('#')));
    if (!(words >> word))
        return false;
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
        for (size_t i = 0; i < count; ++i)
            if (name == words[i].name)
                *words[i].value = strtol(word.c_str() + equals + 1, nullptr, 0);
    }
}
