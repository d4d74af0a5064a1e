// The driver level, a way in of the Windows board server: with serve --driver, every board is
// also a root device in the prefix, served by the minidriver kestrum_hid.sys, which Wine's own
// HID stack presents to every program. The devices are made and removed by simdriver.exe
// (64-bit, whichever build this is); the driver reaches its board on a pipe of its own
// (board_pipes.cpp).
#include "server_windows.h"

#include "sim_control.h"

#include <cstdio>

namespace {

struct DevicePlug {
    std::wstring instance;   // the root device's instance ID
    std::wstring pipe;       // the board's pipe for the driver, \\.\pipe\...
    BoardModel model;        // identity and report lengths as at the plug
};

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

// The board's index as two digits at least, so that the platform, which enumerates HID
// devices in the order of their paths, lists up to 100 boards of one kind in index order.
std::wstring two_digits(int index)
{
    return (index < 10 ? L"0" : L"") + std::to_wstring(index);
}

// The instance ID of board index of a session: ROOT\VID_xxxx&PID_xxxx\KS_<session>_<index>.
// Its last part ends up in the HID device path, so a board plugged in again keeps its path.
std::wstring device_instance(const std::wstring &session, int index, const BoardModel &model)
{
    wchar_t ids[32];
    swprintf(ids, 32, L"VID_%04X&PID_%04X", model.vid, model.pid);
    std::wstring tag;
    for (wchar_t c : session)
        tag += iswalnum(c) ? c : L'_';
    return L"ROOT\\" + std::wstring(ids) + L"\\KS_" + tag + L"_" + two_digits(index);
}

// Makes the devices, each started by the time this returns; false with the tool's complaint on
// stderr when any could not be made.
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

// Removes the devices, as unplugging does; false when any could not be removed.
bool unplug_devices(const std::vector<std::wstring> &instances)
{
    if (instances.empty())
        return true;
    std::vector<std::wstring> arguments = {L"unplug"};
    arguments.insert(arguments.end(), instances.begin(), instances.end());
    return run_tool(arguments);
}

// Before a board's device goes: tells its driver, over the driver's connection, that the board
// is leaving (a message of no bytes, which no report is), and waits until the driver has
// failed the reads that hidclass left with it and closed its end. Wine 10's hidclass stops the
// thread that sent those reads when the device goes without cancelling them; answered after
// that, one would write into freed memory and bring down winedevice.exe with every board
// device of the prefix. Called unlocked.
void release_driver(Board &board)
{
    server_lock();
    HANDLE pipe = duplicate_driver_connection(board);
    server_unlock();
    if (!pipe)
        return;
    OVERLAPPED io = {};
    io.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD count = 0;
    const BOOL started = WriteFile(pipe, "", 0, nullptr, &io);
    if (started || GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(io.hEvent, 1000) == WAIT_TIMEOUT)
            CancelIoEx(pipe, &io);
        GetOverlappedResult(pipe, &io, &count, TRUE);
        // The driver's close shows as a pipe that can't be peeked at any more.
        for (int waited = 0; waited < 2000 && PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr,
                                                            nullptr);
             waited += 5)
            Sleep(5);
    }
    CloseHandle(io.hEvent);
    CloseHandle(pipe);
}

} // namespace

bool driver_level = false;

bool plug_devices_of(const std::vector<Board *> &boards)
{
    if (!driver_level)
        return true;
    const std::wstring session = sim_widen(server_session);
    std::vector<DevicePlug> plugs;
    server_lock();
    for (Board *board : boards)
        if (board->plugged && board->device.empty())
            plugs.push_back({device_instance(session, board->index, board->model),
                             driver_pipe(*board), board->model});
    server_unlock();
    const bool plugged = plug_devices(plugs);
    server_lock();
    for (Board *board : boards)
        if (plugged && board->plugged && board->device.empty())
            board->device = sim_narrow(device_instance(session, board->index, board->model));
    server_unlock();
    return plugged;
}

void unplug_device(Board &board, const std::string &device)
{
    release_driver(board);
    if (!unplug_devices({sim_widen(device)}))
        fprintf(stderr, "simboard: board %d: its device could not be removed\n", board.index);
}

void unplug_all_devices()
{
    std::vector<std::wstring> devices;
    std::vector<Board *> boards;
    server_lock();
    for (Board *board : server_boards) {
        if (!board->device.empty()) {
            devices.push_back(sim_widen(board->device));
            boards.push_back(board);
        }
        board->device.clear();
    }
    server_unlock();
    for (Board *board : boards)
        release_driver(*board);
    unplug_devices(devices);
}
