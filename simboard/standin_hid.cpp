// Stand-in hid.dll: the HID calls of the program, answered for the simulated boards. A handle
// is a client end of a board's pipe; which board it is comes from the pipe's name.
#include <windows.h>
// mingw-w64 10's HID headers lack the C++ guard the other platform headers carry.
extern "C" {
#include <hidsdi.h>
}

#include "sim_control.h"
#include "standin_common.h"

#include <cstdlib>
#include <cstring>

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

namespace {

// What HidD_GetPreparsedData hands out: only HidP_GetCaps looks inside.
struct PreparsedData {
    USHORT input_length;
    USHORT output_length;
};

LiveSet preparsed_blocks;

struct HandleAttributes {
    long vid, pid, version, inlen, outlen, caps_fail, short_write;
    std::string serial;
};

// Asks the server about the board behind a handle; false, with the last error set, when the
// handle is no open board's.
bool read_handle_attributes(HANDLE handle, HandleAttributes &attributes)
{
    // FILE_NAME_INFO holds the name in place; room for any path the server hands out.
    union {
        FILE_NAME_INFO info;
        BYTE bytes[sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(WCHAR)];
    } name;
    // Under Wine this is the one query that gives a pipe client its pipe's name
    // (GetFinalPathNameByHandleW fails on it).
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, &name, sizeof name)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const std::wstring pipe(name.info.FileName, name.info.FileNameLength / sizeof(WCHAR));
    std::string answer;
    if (sim_control_call(sim_session_name(), "attr " + sim_narrow(pipe), answer) != SIM_OK) {
        // What real HID reports for a handle that is not a present HID device.
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    const SettingWord words[] = {
        {"vid", &attributes.vid},           {"pid", &attributes.pid},
        {"version", &attributes.version},   {"inlen", &attributes.inlen},
        {"outlen", &attributes.outlen},     {"caps_fail", &attributes.caps_fail},
        {"short_write", &attributes.short_write},
    };
    parse_setting_words(answer, words, sizeof words / sizeof words[0]);
    // The serial is the answer's last word, a text.
    const size_t serial = answer.find(" serial=");
    if (serial != std::string::npos)
        attributes.serial = answer.substr(serial + 8, answer.find_first_of(" \r\n", serial + 8) -
                                                          (serial + 8));
    return true;
}

} // namespace

STANDIN_EXPORT int kestrum_standin(void)
{
    return KESTRUM_STANDIN_MARK;
}

STANDIN_EXPORT void NTAPI HidD_GetHidGuid(LPGUID hid_guid)
{
    *hid_guid = STANDIN_HID_GUID;
}

STANDIN_EXPORT BOOLEAN NTAPI HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes)
{
    HandleAttributes board = {};
    if (!read_handle_attributes(device, board))
        return FALSE;
    // Like the real call, it sets Size itself rather than checking what the caller put there.
    attributes->Size = sizeof(HIDD_ATTRIBUTES);
    attributes->VendorID = USHORT(board.vid);
    attributes->ProductID = USHORT(board.pid);
    attributes->VersionNumber = USHORT(board.version);
    return TRUE;
}

STANDIN_EXPORT BOOLEAN NTAPI HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA *data)
{
    HandleAttributes board = {};
    if (!read_handle_attributes(device, board))
        return FALSE;
    if (board.caps_fail) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // The program reads one report per ReadFile, as from a HID device; a pipe client reads in
    // byte mode unless told otherwise, and could get two replies joined. The program calls
    // this right after opening, so this is where its handle gets message mode. A board with
    // short_write gets PIPE_NOWAIT too: under Wine a write that does not fit the server's small
    // in-quota then reports 0 bytes written instead of blocking.
    DWORD mode = PIPE_READMODE_MESSAGE | (board.short_write > 0 ? PIPE_NOWAIT : PIPE_WAIT);
    if (!SetNamedPipeHandleState(device, &mode, nullptr, nullptr))
        return FALSE;
    auto *block = static_cast<PreparsedData *>(malloc(sizeof(PreparsedData)));
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    block->input_length = USHORT(board.inlen);
    block->output_length = USHORT(board.outlen);
    live_add(preparsed_blocks, block);
    *data = reinterpret_cast<PHIDP_PREPARSED_DATA>(block);
    return TRUE;
}

STANDIN_EXPORT BOOLEAN NTAPI HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data)
{
    if (!live_remove(preparsed_blocks, data))
        return FALSE;
    free(data);
    return TRUE;
}

STANDIN_EXPORT NTSTATUS NTAPI HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps)
{
    if (!live_contains(preparsed_blocks, data))
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    const auto *block = reinterpret_cast<const PreparsedData *>(data);
    memset(caps, 0, sizeof *caps);
    // A vendor-defined top-level collection, as the board declares, with one array of bytes each
    // way: what Wine's HidP_GetCaps reports for the descriptor of a board at the driver level.
    caps->UsagePage = 0xFF00;
    caps->Usage = 0x0001;
    caps->InputReportByteLength = block->input_length;
    caps->OutputReportByteLength = block->output_length;
    caps->NumberLinkCollectionNodes = 1;
    caps->NumberInputValueCaps = caps->NumberInputDataIndices = block->input_length > 1 ? 1 : 0;
    caps->NumberOutputValueCaps = caps->NumberOutputDataIndices = block->output_length > 1 ? 1 : 0;
    return HIDP_STATUS_SUCCESS;
}

// The board's serial setting; a board whose serial is empty has no serial number string, and
// the call fails as it does for such a device.
STANDIN_EXPORT BOOLEAN NTAPI HidD_GetSerialNumberString(HANDLE device, PVOID buffer, ULONG length)
{
    HandleAttributes board = {};
    if (!read_handle_attributes(device, board))
        return FALSE;
    const int units = MultiByteToWideChar(CP_UTF8, 0, board.serial.c_str(), -1, nullptr, 0);
    if (board.serial.empty() || units <= 0 || ULONG(units) * sizeof(WCHAR) > length) {
        SetLastError(board.serial.empty() ? ERROR_GEN_FAILURE : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    MultiByteToWideChar(CP_UTF8, 0, board.serial.c_str(), -1, static_cast<WCHAR *>(buffer), units);
    return TRUE;
}
