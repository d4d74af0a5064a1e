// The stand-in DLLs: that they are the ones loaded, and that enumeration and the HID queries
// behave as the real calls do, record-size checks and failures included.
#include "process_figures.h"
#include "hid_devices.h"
#include "sim_client.h"
#include "sim_test_support.h"
#include "standin_common.h"

#include <gtest/gtest.h>
#include <setupapi.h>

#include <cstddef>

namespace {

// The folder of a loaded module's file, compared without regard to case as Windows paths are.
std::wstring module_folder(HMODULE module)
{
    // A null module means the test program itself. Cutting at the last backslash and lowering the
    // case turns C:\T\Hid.dll into c:\t, so two results can be compared with ==.
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring folder(path, length);
    folder = folder.substr(0, folder.find_last_of(L'\\'));
    for (wchar_t &c : folder)
        c = wchar_t(towlower(c));
    return folder;
}

// Holds a device information set for as long as the object lives, so that a test left early by an
// ASSERT still frees it. A test that destroys the set itself must put INVALID_HANDLE_VALUE in its
// place, or the destructor would destroy it again.
struct Enumeration {
    HDEVINFO set = INVALID_HANDLE_VALUE;
    GUID guid = {};

    Enumeration()
    {
        // The GUID comes first because it selects the class that the set lists, and interface_at
        // passes it again for each lookup.
        HidD_GetHidGuid(&guid);
        set = SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    }
    ~Enumeration()
    {
        if (set != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(set);
    }
    bool interface_at(DWORD index, SP_DEVICE_INTERFACE_DATA &data)
    {
        // The record is cleared and sized on each call, so callers may pass one that is
        // uninitialised or left from the last index. Past the end the call returns false with
        // ERROR_NO_MORE_ITEMS.
        data = {};
        data.cbSize = sizeof data;
        return SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data);
    }
};

// The size query; its result, its error and the size it reports.
struct SizeQuery {
    BOOL result;
    DWORD error;
    DWORD required;
};

SizeQuery query_size(HDEVINFO set, SP_DEVICE_INTERFACE_DATA &data)
{
    // 0xDEAD shows whether the call wrote a size at all; with 0 here, a size left unwritten would
    // look like the 0 that size_query=0 asks for.
    SizeQuery query = {FALSE, 0, 0xDEADu};
    query.result = SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &query.required, nullptr);
    // Read at once, before another call can change the thread's last error.
    query.error = GetLastError();
    return query;
}

// The path of one interface through a detail buffer of the true size; empty when it fails.
std::wstring read_detail_path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA &data,
                              const std::wstring &expected_path)
{
    const DWORD size = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                             (expected_path.size() + 1) * sizeof(WCHAR));
    std::vector<BYTE> buffer(size);
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buffer.data());
    // cbSize is the size of the fixed structure, not of the buffer with the path.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    DWORD written = 0;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, &written, nullptr))
        return L"";
    EXPECT_EQ(written, size);
    return detail->DevicePath;
}

// Opens a path as the program's probe does and reads its attributes; false when either fails.
bool probe_attributes(const std::wstring &path, HIDD_ATTRIBUTES &attributes)
{
    HANDLE probe = open_path(path);
    if (probe == INVALID_HANDLE_VALUE)
        return false;
    attributes = {};
    attributes.Size = sizeof attributes;
    // The handle is closed whether or not the read succeeds; LeaveNoHandleBehind counts on that.
    const bool read = HidD_GetAttributes(probe, &attributes);
    CloseHandle(probe);
    return read;
}

} // namespace

TEST(SimStandIns, AreLoadedFromTheTestProgramsFolder)
{
    const std::wstring own = module_folder(nullptr);
    for (const wchar_t *name : {L"hid.dll", L"setupapi.dll"}) {
        SCOPED_TRACE(testing::Message() << name);
        // GetModuleHandleW finds a module already in the process and loads nothing, so this checks
        // the DLLs the program really runs with.
        HMODULE module = GetModuleHandleW(name);
        ASSERT_NE(module, nullptr);
        // The step through void * keeps compilers from warning about a cast between unlike
        // function types.
        auto marker = reinterpret_cast<int (*)()>(
            reinterpret_cast<void *>(GetProcAddress(module, "kestrum_standin")));
        ASSERT_NE(marker, nullptr) << "Wine's own DLL is loaded, not the stand-in";
        EXPECT_EQ(marker(), KESTRUM_STANDIN_MARK);
        EXPECT_EQ(module_folder(module), own);
    }
}

TEST(SimEnumeration, ListsThePresentBoardsInOrderWithTheirAttributes)
{
    // Four boards, numbered 0 to 3. Boards 1 and 3 have the same settings, so only the path shows
    // that board 3, and not the unplugged board 1, is the one listed.
    ASSERT_TRUE(sim_start("board vid=0x1352 pid=0x0120 version=0x0203\n"
                          "# a comment line, and a board that is unplugged below\n"
                          "board pid=0x0121\n"
                          "board vid=0x04D8 pid=0x0122\n"
                          "board pid=0x0121\n"));
    sim_command("unplug 1");
    struct Expected {
        int board;
        USHORT vid, pid, version;
    } const expected[] = {
        {0, 0x1352, 0x0120, 0x0203}, {2, 0x04D8, 0x0122, 0x0100}, {3, 0x1352, 0x0121, 0x0100}};

    Enumeration walk;
    ASSERT_NE(walk.set, INVALID_HANDLE_VALUE);
    DWORD index = 0;
    for (const Expected &board : expected) {
        SCOPED_TRACE(testing::Message() << "board " << board.board);
        const std::wstring path = sim_device_path(board.board);
        SP_DEVICE_INTERFACE_DATA data;
        // The index counts places in the set, not board numbers: with board 1 gone, index 1 must
        // give board 2.
        ASSERT_TRUE(walk.interface_at(index++, data));
        EXPECT_TRUE(IsEqualGUID(data.InterfaceClassGuid, walk.guid));

        const SizeQuery query = query_size(walk.set, data);
        // A size query is meant to fail: no buffer is given, and the needed size comes back along
        // with ERROR_INSUFFICIENT_BUFFER.
        EXPECT_FALSE(query.result);
        EXPECT_EQ(query.error, DWORD(ERROR_INSUFFICIENT_BUFFER));
        EXPECT_EQ(query.required, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                      (path.size() + 1) * sizeof(WCHAR));
        EXPECT_EQ(read_detail_path(walk.set, data, path), path);

        HIDD_ATTRIBUTES attributes;
        ASSERT_TRUE(probe_attributes(path, attributes));
        EXPECT_EQ(attributes.Size, sizeof(HIDD_ATTRIBUTES));
        EXPECT_EQ(attributes.VendorID, board.vid);
        EXPECT_EQ(attributes.ProductID, board.pid);
        EXPECT_EQ(attributes.VersionNumber, board.version);
    }
    SP_DEVICE_INTERFACE_DATA past;
    // The loop has left index at 3, one past the last of the three boards.
    EXPECT_FALSE(walk.interface_at(index, past));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));

    // A set is a snapshot: the board plugged in now shows only in the next one.
    sim_command("plug 1");
    SP_DEVICE_INTERFACE_DATA still_past;
    EXPECT_FALSE(walk.interface_at(index, still_past));
    Enumeration again;
    SP_DEVICE_INTERFACE_DATA data;
    // With board 1 back there are four interfaces, so index 3 exists and index 4 does not.
    ASSERT_TRUE(again.interface_at(3, data));
    EXPECT_FALSE(again.interface_at(4, data));
    sim_stop();
}

TEST(SimEnumeration, ChecksTheSizeMembersOfItsRecords)
{
    ASSERT_TRUE(sim_start("board\n"));
    const std::wstring path = sim_device_path(0);
    Enumeration walk;
    // The structure is a DWORD and one WCHAR, 6 bytes of content. The packing of the Windows
    // headers makes that 8 on x64 and 6 on x86.
    const DWORD fixed = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    // The size the other architecture uses is the classic mistake: 6 on x64, 8 on x86.
    const DWORD other_architecture = fixed == 8 ? 6 : 8;
    struct Case {
        DWORD interface_size, detail_size;
        bool accepted;
    } const cases[] = {
        {sizeof(SP_DEVICE_INTERFACE_DATA), fixed, true},
        {sizeof(SP_DEVICE_INTERFACE_DATA), other_architecture, false},
        {sizeof(SP_DEVICE_INTERFACE_DATA), 0, false},
        {sizeof(SP_DEVICE_INTERFACE_DATA), fixed + 2, false},
        {sizeof(SP_DEVICE_INTERFACE_DATA) - 4, fixed, false},
        {sizeof(SP_DEVICE_INTERFACE_DATA) + 4, fixed, false},
        {0, fixed, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "interface cbSize " << c.interface_size
                                        << ", detail cbSize " << c.detail_size);
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = c.interface_size;
        // Called directly because interface_at would put the right cbSize in the record.
        const bool enumerated = SetupDiEnumDeviceInterfaces(walk.set, nullptr, &walk.guid, 0, &data);
        const bool interface_ok = c.interface_size == sizeof(SP_DEVICE_INTERFACE_DATA);
        EXPECT_EQ(enumerated, interface_ok);
        if (!interface_ok) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
            // The detail call checks the interface record as well.
            SP_DEVICE_INTERFACE_DATA good = {};
            // A record is first fetched with the right size and then spoiled, so its size is the
            // one thing the detail call can object to.
            good.cbSize = sizeof good;
            ASSERT_TRUE(SetupDiEnumDeviceInterfaces(walk.set, nullptr, &walk.guid, 0, &good));
            good.cbSize = c.interface_size;
            DWORD required = 0;
            EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(walk.set, &good, nullptr, 0, &required,
                                                          nullptr));
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
            continue;
        }
        // 512 bytes leave ample room for the path, so a refusal comes from cbSize and not from a
        // short buffer.
        std::vector<BYTE> buffer(512);
        auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buffer.data());
        detail->cbSize = c.detail_size;
        DWORD required = 0;
        const bool read = SetupDiGetDeviceInterfaceDetailW(walk.set, &data, detail,
                                                           DWORD(buffer.size()), &required, nullptr);
        EXPECT_EQ(read, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(std::wstring(detail->DevicePath), path);
        } else {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
        }
    }
    // A buffer size without a buffer is refused too.
    SP_DEVICE_INTERFACE_DATA data;
    ASSERT_TRUE(walk.interface_at(0, data));
    DWORD required = 0;
    // The record is good here, so the refusal is down to the 64 bytes claimed with a null buffer.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(walk.set, &data, nullptr, 64, &required, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
    sim_stop();
}

TEST(SimEnumeration, FaultSettingsBreakOnlyTheirStep)
{
    // Each faulty board stands first, with a good board after it that must stay reachable.
    struct Case {
        const char *settings;
        long size_query;      // what the size query reports; -1 for the true size
        bool detail, opens, attributes, caps;
    } const cases[] = {
        {"noopen=1", -1, true, false, false, false},
        {"detail_fail=1", -1, false, true, true, true},
        {"size_query=0", 0, true, true, true, true},
        {"size_query=2", 2, true, true, true, true},
        {"caps_fail=1", -1, true, true, true, false},
        {"vid=0x1234 pid=0x0122", -1, true, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        // For the first row this makes "board noopen=1\nboard\n": the faulty board is 0 and the
        // good one is 1.
        ASSERT_TRUE(sim_start((std::string("board ") + c.settings + "\nboard\n").c_str()));
        const std::wstring path = sim_device_path(0);
        Enumeration walk;
        SP_DEVICE_INTERFACE_DATA data;
        ASSERT_TRUE(walk.interface_at(0, data));
        const SizeQuery query = query_size(walk.set, data);
        EXPECT_EQ(query.error, DWORD(ERROR_INSUFFICIENT_BUFFER));
        const DWORD true_size = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                      (path.size() + 1) * sizeof(WCHAR));
        // A faulty size is reported as it was set, 0 or 2, but still with
        // ERROR_INSUFFICIENT_BUFFER.
        EXPECT_EQ(query.required, c.size_query < 0 ? true_size : DWORD(c.size_query));
        // read_detail_path works out its buffer from the known path, not from the size query, so
        // the size_query rows still get their path. On failure it returns an empty string, which
        // never equals a device path.
        EXPECT_EQ(read_detail_path(walk.set, data, path) == path, c.detail);

        HANDLE handle = open_path(path);
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.opens);
        if (handle != INVALID_HANDLE_VALUE) {
            HIDD_ATTRIBUTES attributes = {};
            EXPECT_EQ(bool(HidD_GetAttributes(handle, &attributes)), c.attributes);
            PHIDP_PREPARSED_DATA preparsed = nullptr;
            const bool caps = HidD_GetPreparsedData(handle, &preparsed);
            EXPECT_EQ(caps, c.caps);
            // Preparsed data is freed only where the call handed some out; the caps_fail row gets
            // none.
            if (caps)
                HidD_FreePreparsedData(preparsed);
            CloseHandle(handle);
        }

        // The second board goes through detail, open and capabilities, so a fault that spread
        // beyond board 0 would show here.
        SP_DEVICE_INTERFACE_DATA next;
        ASSERT_TRUE(walk.interface_at(1, next));
        const std::wstring next_path = sim_device_path(1);
        EXPECT_EQ(read_detail_path(walk.set, next, next_path), next_path);
        Device good;
        EXPECT_TRUE(open_board(next_path, good));
        close_board(good);
        sim_stop();
    }
}

// What Wine's own HidP_GetCaps makes of the report descriptor that a board has at the driver
// level (tests/platform checks the same figures there): one value capability with one data
// index each way, one link collection, no feature report.
TEST(SimStandIns, ReportTheCapabilitiesOfTheBoardsDescriptor)
{
    // Two different lengths, so a mix-up of input and output would be noticed.
    ASSERT_TRUE(sim_start("board inlen=100 outlen=129\n"));
    Device board;
    ASSERT_TRUE(open_board(sim_device_path(0), board));
    expect_board_caps(board.caps, 100, 129);
    close_board(board);
    sim_stop();
}

TEST(SimStandIns, RefuseWhatTheyNeverHandedOut)
{
    ASSERT_TRUE(sim_start("board\n"));
    wchar_t own_path[MAX_PATH];
    GetModuleFileNameW(nullptr, own_path, MAX_PATH);
    // The test program's own file gives a handle that is valid but belongs to no board, so the HID
    // calls have to refuse it for what it is and not for being closed.
    HANDLE file = CreateFileW(own_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HIDD_ATTRIBUTES attributes = {};
    EXPECT_FALSE(HidD_GetAttributes(file, &attributes));
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    EXPECT_FALSE(HidD_GetPreparsedData(file, &preparsed));
    CloseHandle(file);

    Device board;
    ASSERT_TRUE(open_board(sim_device_path(0), board));
    ASSERT_TRUE(HidD_GetPreparsedData(board.handle, &preparsed));
    EXPECT_TRUE(HidD_FreePreparsedData(preparsed));
    // The pointer is passed on after its release but not read here. The second free and
    // HidP_GetCaps must both know that it is no longer one they handed out.
    EXPECT_FALSE(HidD_FreePreparsedData(preparsed));
    HIDP_CAPS caps;
    EXPECT_EQ(HidP_GetCaps(preparsed, &caps), HIDP_STATUS_INVALID_PREPARSED_DATA);
    close_board(board);

    Enumeration walk;
    GUID guid = walk.guid;
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    HDEVINFO bogus = reinterpret_cast<HDEVINFO>(ULONG_PTR(0x12345678));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(bogus, nullptr, &guid, 0, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(walk.set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(walk.set));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The set is already destroyed; this keeps the destructor of walk from doing it once more.
    walk.set = INVALID_HANDLE_VALUE;
    sim_stop();
}

TEST(SimStandIns, LeaveNoHandleBehind)
{
    // The program calls these once per device and per connect; a handle kept by any of them
    // would show as a leak of the program's own.
    ASSERT_TRUE(sim_start("board\nboard caps_fail=1\n"));
    const std::wstring good = sim_device_path(0), refusing = sim_device_path(1);
    auto one_round = [&] {
        Enumeration walk;
        SP_DEVICE_INTERFACE_DATA data;
        for (DWORD index = 0; walk.interface_at(index, data); ++index) {
            const SizeQuery query = query_size(walk.set, data);
            EXPECT_EQ(query.error, DWORD(ERROR_INSUFFICIENT_BUFFER));
        }
        HIDD_ATTRIBUTES attributes;
        EXPECT_TRUE(probe_attributes(good, attributes));
        EXPECT_TRUE(probe_attributes(refusing, attributes));
        Device board;
        EXPECT_TRUE(open_board(good, board));
        close_board(board);
        // open_board returns false after the file is already open and leaves the handle in board,
        // so close_board is needed after a failure as well.
        EXPECT_FALSE(open_board(refusing, board));
        close_board(board);
    };
    // A first round before the count lets anything that is opened once and then kept settle, so it
    // doesn't pass for a leak.
    one_round();
    const long before = handle_count(GetCurrentProcess());
    // A count of 0 or less before and after would make the comparison below pass without having
    // measured anything.
    ASSERT_GT(before, 0);
    // One handle lost per round would leave the count 20 higher.
    for (int round = 0; round < 20; ++round)
        one_round();
    EXPECT_EQ(handle_count(GetCurrentProcess()), before);
    sim_stop();
}

TEST(SimStandIns, FindNoSetWithoutAServer)
{
    ASSERT_TRUE(sim_start("board\n"));
    const std::wstring path = sim_device_path(0);
    Device board;
    ASSERT_TRUE(open_board(path, board));
    // The board's handle is left open on purpose: it remains a handle of this process, but there
    // is no server behind it to answer the attribute query below.
    sim_stop();

    GUID guid;
    HidD_GetHidGuid(&guid);
    // Without a server the call fails outright; it does not return an empty set.
    EXPECT_EQ(SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    HIDD_ATTRIBUTES attributes = {};
    EXPECT_FALSE(HidD_GetAttributes(board.handle, &attributes));
    EXPECT_EQ(open_path(path), INVALID_HANDLE_VALUE);
    close_board(board);
}
