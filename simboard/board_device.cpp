#include "board_device.h"

#include <windows.h>

#include <cstdio>

namespace {

// simdriver.exe sits in platform/, beside sim/ where the board server is.
std::wstring tool_folder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    folder.erase(folder.find_last_of(L'\\'));
    return folder.substr(0, folder.find_last_of(L'\\')) + L"\\platform";
}

// Quotes one argument for a command line; none of ours ends in a backslash.
std::wstring quoted(const std::wstring &argument)
{
    return L"\"" + argument + L"\"";
}

// Runs simdriver.exe with the arguments and waits for it; true when it succeeded.
bool run_tool(const std::vector<std::wstring> &arguments)
{
    const std::wstring folder = tool_folder();
    std::wstring line = quoted(folder + L"\\simdriver.exe");
    for (const std::wstring &argument : arguments)
        line += L" " + quoted(argument);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // Started in its own folder: a 64-bit tool must not meet the stand-in DLLs of sim/.
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                        &startup, &process)) {
        fprintf(stderr, "simboard: can't start %ls\\simdriver.exe\n", folder.c_str());
        return false;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return code == 0;
}

std::wstring widen(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

std::wstring hex(const Report &bytes)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Appends a main item's report count, in one byte or two.
void append_count(Report &descriptor, int count)
{
    if (count < 256) {
        descriptor.insert(descriptor.end(), {0x95, uint8_t(count)});
    } else {
        descriptor.insert(descriptor.end(), {0x96, uint8_t(count & 0xFF), uint8_t(count >> 8)});
    }
}

// The board's index as two digits at least, so that the platform, which enumerates HID
// devices in the order of their paths, lists up to 100 boards of one kind in index order.
std::wstring two_digits(int index)
{
    return (index < 10 ? L"0" : L"") + std::to_wstring(index);
}

} // namespace

std::wstring device_instance(const std::wstring &session, int index, const BoardModel &model)
{
    wchar_t ids[32];
    swprintf(ids, 32, L"VID_%04X&PID_%04X", model.vid, model.pid);
    std::wstring tag;
    for (wchar_t c : session)
        tag += iswalnum(c) ? c : L'_';
    return L"ROOT\\" + std::wstring(ids) + L"\\KS_" + tag + L"_" + two_digits(index);
}

Report report_descriptor(const BoardModel &model)
{
    Report descriptor = {
        0x06, 0x00, 0xFF,   // usage page: vendor-defined
        0x09, 0x01,         // usage 1
        0xA1, 0x01,         // collection: application
        0x15, 0x00,         // logical minimum 0
        0x26, 0xFF, 0x00,   // logical maximum 255
        0x75, 0x08,         // report size: 8 bits
    };
    // The lengths count the report ID byte that the stack puts in front of the data.
    if (model.inlen > 1) {
        descriptor.insert(descriptor.end(), {0x09, 0x01});   // usage 1
        append_count(descriptor, model.inlen - 1);
        descriptor.insert(descriptor.end(), {0x81, 0x02});   // input: data, variable, absolute
    }
    if (model.outlen > 1) {
        descriptor.insert(descriptor.end(), {0x09, 0x02});   // usage 2
        append_count(descriptor, model.outlen - 1);
        descriptor.insert(descriptor.end(), {0x91, 0x02});   // output: data, variable, absolute
    }
    descriptor.push_back(0xC0);                              // end collection
    return descriptor;
}

bool plug_devices(const std::vector<DevicePlug> &plugs)
{
    if (plugs.empty())
        return true;
    std::vector<std::wstring> arguments = {L"plug"};
    for (const DevicePlug &plug : plugs) {
        const BoardModel &m = plug.model;
        // The driver opens the pipe by its NT name.
        const std::wstring pipe = L"\\??\\pipe\\" + plug.pipe.substr(plug.pipe.rfind(L'\\') + 1);
        arguments.insert(arguments.end(), {
            L"@" + plug.instance,
            L"Pipe=s:" + pipe,
            L"VendorID=d:" + std::to_wstring(m.vid),
            L"ProductID=d:" + std::to_wstring(m.pid),
            L"Version=d:" + std::to_wstring(m.version),
            L"InputLength=d:" + std::to_wstring(m.inlen),
            L"OutputLength=d:" + std::to_wstring(m.outlen),
            L"ReportDescriptor=b:" + hex(report_descriptor(m)),
            L"Manufacturer=s:" + widen(m.manufacturer),
            L"Product=s:" + widen(m.product),
            L"SerialNumber=s:" + widen(m.serial),
        });
    }
    return run_tool(arguments);
}

bool unplug_devices(const std::vector<std::wstring> &instances)
{
    if (instances.empty())
        return true;
    std::vector<std::wstring> arguments = {L"unplug"};
    arguments.insert(arguments.end(), instances.begin(), instances.end());
    return run_tool(arguments);
}
