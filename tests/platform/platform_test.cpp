// The simulated board at the driver level, met through Wine's own setupapi.dll and hid.dll (this
// program sits in platform/, away from the stand-ins): what the platform makes of a board's
// settings, how the program's own link exchanges reports through the stack, and what an
// unplug does to a handle that is open on the board.
#include "board_commands.h"
#include "board_connection.h"
#include "board_discovery.h"
#include "hid_devices.h"
#include "sim_client.h"
#include "sim_control.h"

#include <gtest/gtest.h>
#include <setupapi.h>

#include <cwctype>
#include <string>
#include <vector>

namespace {

std::wstring lower(std::wstring text)
{
    for (wchar_t &c : text)
        c = wchar_t(towlower(c));
    return text;
}

// The last part of board's device instance ID, which the HID stack puts into its path.
std::wstring path_mark(int board)
{
    const std::wstring instance = sim_device_instance(board);
    return L"#" + lower(instance.substr(instance.rfind(L'\\') + 1)) + L"#";
}

// The path under which the platform presents board; "" when it presents none.
std::wstring platform_path(int board)
{
    return hid_path_of_device(sim_device_instance(board));
}

HANDLE open_device(const std::wstring &path)
{
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

struct Presented {
    const char *settings;
    USHORT vid, pid, version, inlen, outlen;
    bool board;   // whether the program's discovery takes it for an I/O board
};

} // namespace

TEST(Platform, RunsOnWinesOwnDlls)
{
    for (const wchar_t *dll : {L"hid.dll", L"setupapi.dll"}) {
        HMODULE module = GetModuleHandleW(dll);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(GetProcAddress(module, "kestrum_standin"), nullptr) << "a stand-in is loaded";
    }
}

// The identity and report lengths of each board come from its settings, through a report
// descriptor that Wine's HidP_GetCaps reads; discovery takes only the boards' IDs.
TEST(Platform, PresentsEachBoardAsItsSettingsSay)
{
    const Presented cases[] = {
        {"", 0x1352, 0x0120, 0x0100, 65, 65, true},
        {"pid=0x0121 version=0x0203 inlen=100 outlen=129", 0x1352, 0x0121, 0x0203, 100, 129, true},
        {"pid=0x0122 inlen=64 outlen=8", 0x1352, 0x0122, 0x0100, 64, 8, false},
        {"vid=0x1353 inlen=4096 outlen=300", 0x1353, 0x0120, 0x0100, 4096, 300, false},
    };
    ASSERT_TRUE(sim_start_driver());
    for (const Presented &expected : cases)
        ASSERT_GE(sim_add_board(expected.settings), 0);

    DeviceList boards;
    find_boards(boards);
    for (int board = 0; board < int(sizeof cases / sizeof cases[0]); ++board) {
        const Presented &expected = cases[board];
        SCOPED_TRACE(expected.settings);
        const std::wstring path = platform_path(board);
        ASSERT_FALSE(path.empty());
        HANDLE device = open_device(path);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        HIDD_ATTRIBUTES attributes = {};
        attributes.Size = sizeof attributes;
        EXPECT_TRUE(HidD_GetAttributes(device, &attributes));
        EXPECT_EQ(attributes.VendorID, expected.vid);
        EXPECT_EQ(attributes.ProductID, expected.pid);
        EXPECT_EQ(attributes.VersionNumber, expected.version);
        PHIDP_PREPARSED_DATA preparsed = nullptr;
        HIDP_CAPS caps = {};
        ASSERT_TRUE(HidD_GetPreparsedData(device, &preparsed));
        EXPECT_EQ(HidP_GetCaps(preparsed, &caps), HIDP_STATUS_SUCCESS);
        HidD_FreePreparsedData(preparsed);
        // What the stand-in hid.dll reports as well (tests/sim).
        expect_board_caps(caps, expected.inlen, expected.outlen);
        CloseHandle(device);

        bool found = false;
        for (DeviceNode *node = boards.head; node; node = node->next)
            found = found || lower(node->path).find(path_mark(board)) != std::wstring::npos;
        EXPECT_EQ(found, expected.board);
    }
}

// The program's link, unchanged, through the platform's stack: the output report arrives whole,
// the reply's inputs come back, wrong echoes are skipped and a slow board is waited for.
TEST(Platform, ExchangesReportsThroughTheStack)
{
    ASSERT_TRUE(sim_start_driver("board j1dir=0x0F j2dir=0x03 j1_drive=0x0F j1_level=0x05"));
    BoardConnection connection;
    ASSERT_NE(open_connection(connection, platform_path(0).c_str()), nullptr);
    uint32_t j1 = 0, j2 = 0;
    ASSERT_TRUE(poll_ports(connection, 0xA0, 0x04, j1, j2));
    EXPECT_EQ(j1, 0xA5u);               // outputs read back, inputs as driven
    EXPECT_EQ(j2, 0x07u);               // line 2 an output, lines 0 and 1 pulled up
    const std::vector<SimEvent> outputs = sim_outputs(0);
    ASSERT_EQ(outputs.size(), 1u);
    std::vector<uint8_t> sent(65, 0);
    sent[1] = 0x20;
    sent[2] = 0x01;
    sent[3] = 0xA0;
    sent[4] = 0x02;
    sent[5] = 0x04;
    EXPECT_EQ(outputs[0].bytes, sent);

    // More strays than the stack queues for a handle (32): it drops some, and the reply, the
    // last report, still comes.
    sim_set(0, "bad_echo=1000");
    j1 = 0;
    EXPECT_TRUE(poll_ports(connection, 0xFF, 0x0F, j1, j2));
    EXPECT_EQ(j1, 0xF5u);

    sim_set(0, "bad_echo=0 delay_ms=300");
    const DWORD start = GetTickCount();
    EXPECT_TRUE(poll_ports(connection, 0xFF, 0x0F, j1, j2));
    EXPECT_GE(GetTickCount() - start, 250u);
    close_connection(connection);
}

// Unplugging is the device's removal: a read waiting on an open handle fails, the handle is
// dead and the path no longer opens. Plugged in again, the board is back under the same path.
TEST(Platform, UnplugFailsAPendingReadAndPlugBringsTheBoardBack)
{
    ASSERT_TRUE(sim_start_driver("board j1dir=0x0F"));
    const std::wstring path = platform_path(0);
    HANDLE device = open_device(path);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    PendingRead read;
    ASSERT_TRUE(start_pending_read(read, device));
    EXPECT_FALSE(pending_read_ended(read, 300)) << "the read did not wait";
    sim_command("unplug 0");
    EXPECT_TRUE(pending_read_ended(read, 3000)) << "the read outlived the unplug";
    EXPECT_FALSE(read.result);

    BYTE report[65] = {0, 0x20};
    DWORD written = 0;
    WriteFile(device, report, sizeof report, &written, nullptr);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(platform_path(0), L"");
    EXPECT_EQ(open_device(path), INVALID_HANDLE_VALUE);
    CloseHandle(device);

    sim_command("plug 0");
    EXPECT_EQ(lower(platform_path(0)), lower(path));
    BoardConnection connection;
    ASSERT_NE(open_connection(connection, path.c_str()), nullptr);
    uint32_t j1 = 0, j2 = 0;
    EXPECT_TRUE(poll_ports(connection, 0xFF, 0x0F, j1, j2));
    close_connection(connection);
}

// One exchange of the program's link, on a thread of its own, so that a stack that stops
// delivering input fails the test instead of holding it.
struct Poll {
    BoardConnection connection;
    HANDLE thread = nullptr;
    bool answered = false;
};

DWORD WINAPI run_poll(void *param)
{
    auto *poll = static_cast<Poll *>(param);
    uint32_t j1 = 0, j2 = 0;
    poll->answered = poll_ports(poll->connection, 0xFF, 0x0F, j1, j2) && j1 == 0xF5;
    return 0;
}

// Waits up to timeout_ms for the exchange to end; false when it is still held.
bool poll_ended(Poll &poll, DWORD timeout_ms)
{
    return thread_ended(poll.thread, timeout_ms);
}

// hidclass keeps a read pending at the minidriver at all times, so every removal finds one
// there, and Wine 10's hidclass gives it up at the removal without cancelling it (answered
// then, it brought winedevice.exe down on the second unplug). Unplugged again and again, idle
// or while a slow reply is on its way, the board comes back and answers every time, and an
// exchange caught by the unplug fails.
TEST(Platform, BoardComesBackAfterUnplugsIdleAndMidReply)
{
    ASSERT_TRUE(sim_start_driver("board j1dir=0x0F j1_drive=0x0F j1_level=0x05"));
    const std::wstring path = platform_path(0);
    ASSERT_FALSE(path.empty());
    for (int round = 0; round < 6; ++round) {
        const bool mid_reply = round % 2 == 1;
        SCOPED_TRACE(mid_reply ? "unplugged mid-reply" : "unplugged idle");
        // On the heap: an assertion that fails leaves it to its thread, which may still run.
        Poll *poll = new Poll();
        ASSERT_NE(open_connection(poll->connection, path.c_str()), nullptr) << "round " << round;
        poll->thread = CreateThread(nullptr, 0, run_poll, poll, 0, nullptr);
        ASSERT_TRUE(poll_ended(*poll, 5000)) << "no reply in round " << round;
        EXPECT_TRUE(poll->answered);
        if (mid_reply) {
            sim_set(0, "delay_ms=300");
            const size_t sent = sim_outputs(0).size();
            poll->thread = CreateThread(nullptr, 0, run_poll, poll, 0, nullptr);
            ASSERT_TRUE(sim_wait_outputs(sent + 1, 0));
        }
        sim_command("unplug 0");
        if (mid_reply) {
            ASSERT_TRUE(poll_ended(*poll, 5000)) << "the exchange outlived the unplug";
            EXPECT_FALSE(poll->answered);
            sim_set(0, "delay_ms=0");
        }
        close_connection(poll->connection);
        delete poll;
        sim_command("plug 0");
        ASSERT_EQ(lower(platform_path(0)), lower(path));
    }
    Poll *last = new Poll();
    ASSERT_NE(open_connection(last->connection, path.c_str()), nullptr);
    last->thread = CreateThread(nullptr, 0, run_poll, last, 0, nullptr);
    ASSERT_TRUE(poll_ended(*last, 5000)) << "no reply after the last plug";
    EXPECT_TRUE(last->answered);
    close_connection(last->connection);
    delete last;
}

// The instance IDs of every device record in the prefix, present or not, under an enumerator.
std::vector<std::wstring> device_records(const wchar_t *enumerator)
{
    std::vector<std::wstring> instances;
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, enumerator, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE)
        return instances;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        wchar_t instance[MAX_PATH];
        if (SetupDiGetDeviceInstanceIdW(set, &device, instance, MAX_PATH, nullptr))
            instances.push_back(lower(instance));
    }
    SetupDiDestroyDeviceInfoList(set);
    return instances;
}

// Devices are the prefix's: the server takes its own away when it ends, with the records of
// them that hidclass would leave behind (every run names new devices: they would pile up).
TEST(Platform, NoDeviceOutlivesItsServer)
{
    ASSERT_TRUE(sim_start_driver("board\nboard pid=0x0121"));
    const std::wstring first = platform_path(0), second = platform_path(1);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    std::vector<std::wstring> marks = {path_mark(0), path_mark(1)};
    for (std::wstring &mark : marks)
        mark = L"\\" + mark.substr(1, mark.size() - 2);   // "\ks_..._00", an instance ID's end
    size_t found = 0;
    for (const wchar_t *enumerator : {L"ROOT", L"HID"})
        for (const std::wstring &instance : device_records(enumerator))
            for (const std::wstring &mark : marks)
                found += instance.size() > mark.size() &&
                         instance.compare(instance.size() - mark.size(), mark.size(), mark) == 0;
    EXPECT_EQ(found, 4u) << "a root device and a HID device for each board";

    sim_stop();
    for (const std::wstring &path : hid_interface_paths())
        EXPECT_TRUE(lower(path) != lower(first) && lower(path) != lower(second));
    EXPECT_EQ(open_device(first), INVALID_HANDLE_VALUE);
    for (const wchar_t *enumerator : {L"ROOT", L"HID"})
        for (const std::wstring &instance : device_records(enumerator))
            for (const std::wstring &mark : marks)
                EXPECT_EQ(instance.find(mark.substr(1)), std::wstring::npos) << sim_narrow(instance);
}

// The three USB strings come from the board's settings.
TEST(Platform, ReportsTheBoardsStrings)
{
    ASSERT_TRUE(sim_start_driver("board manufacturer=Maker product=IO-Board serial=A17"));
    HANDLE device = open_device(platform_path(0));
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    wchar_t text[64] = {};
    EXPECT_TRUE(HidD_GetManufacturerString(device, text, sizeof text)) << GetLastError();
    EXPECT_STREQ(text, L"Maker");
    EXPECT_TRUE(HidD_GetProductString(device, text, sizeof text)) << GetLastError();
    EXPECT_STREQ(text, L"IO-Board");
    EXPECT_TRUE(HidD_GetSerialNumberString(device, text, sizeof text)) << GetLastError();
    EXPECT_STREQ(text, L"A17");
    CloseHandle(device);
}
