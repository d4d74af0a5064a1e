#include "sim_control.h"

#include <windows.h>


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
    char chunk[4096];
    while (sim_answer_end(text) == std::string::npos) {
        DWORD got = 0;
        if (!ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) || got == 0) {
            CloseHandle(pipe);
            return SIM_UNREACHABLE;
        }
        text.append(chunk, got);
    }
    CloseHandle(pipe);
    return sim_split_answer(text, answer);
}
