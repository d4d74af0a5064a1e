// The C API through kestrum.h and kestrum.dll, against the simulated board: in sim/ through the
// stand-ins, and built with KESTRUM_TEST_DRIVER_LEVEL in platform/ on Wine's own HID stack,
// whose boards are devices of the simulated board's minidriver. Only the header's functions
// reach the board; the simulated board's client sets it up and reads what it received.
#include "kestrum.h"

#include "api_checks.h"
#include "api_main_path.h"
#include "child_program.h"
#include "process_figures.h"
#include "sim_client.h"
#include "sim_control.h"
#include "way_in.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// The port command as the board receives it: report ID 0, then the command's bytes.
std::vector<uint8_t> port_report(uint8_t j1_output, uint8_t j2_output)
{
    std::vector<uint8_t> report(65, 0);
    const uint8_t command[] = {0x20, 0x01, j1_output, 0x02, j2_output};
    memcpy(report.data() + 1, command, sizeof command);
    return report;
}

// Runs an exchange on a thread of its own, so that the test can unplug the board meanwhile.
struct PendingExchange {
    kestrum_board *board;
    uint32_t j1_input, j2_input;
    int result;
};

DWORD WINAPI run_exchange(void *parameter)
{
    auto *pending = static_cast<PendingExchange *>(parameter);
    pending->result = kestrum_exchange(pending->board, 0xFF, 0x0F, &pending->j1_input,
                                       &pending->j2_input);
    return 0;
}

// Tells when the board's reports have come through the stack to the handles opened before it.
// At the driver level every handle on a board gets every report: a handle of the test's own,
// read on a thread of its own and opened after the board's handle, gets each one after that
// handle has. By the stand-ins every handle has a pipe of its own, and a report is there once
// the board has sent it.
struct ReportWitness {
    HANDLE device = INVALID_HANDLE_VALUE;

    bool open()
    {
        if (DRIVER_LEVEL)
            device = CreateFileW(device_path(0).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
        return !DRIVER_LEVEL || device != INVALID_HANDLE_VALUE;
    }
    // Waits for count more reports of board 0.
    bool wait_reports(int count)
    {
        if (!DRIVER_LEVEL)
            return sim_wait_replies_sent(0, 15000);
        for (int i = 0; i < count; ++i) {
            PendingRead read;
            if (!start_pending_read(read, device) || !pending_read_ended(read, 10000) ||
                !read.result)
                return false;
        }
        return true;
    }
    void close()
    {
        if (device != INVALID_HANDLE_VALUE)
            CloseHandle(device);
        device = INVALID_HANDLE_VALUE;
    }
    ~ReportWitness() { close(); }
};

// An exchange on a thread of its own that, once it is done, runs on until it is told to end.
struct ExchangeThread {
    kestrum_board *board;
    HANDLE end;
    HANDLE done;
    int result;
};

DWORD WINAPI exchange_and_wait(void *parameter)
{
    auto *thread = static_cast<ExchangeThread *>(parameter);
    uint32_t j1 = 0, j2 = 0;
    thread->result = kestrum_exchange(thread->board, 0x3C, 0x05, &j1, &j2);
    SetEvent(thread->done);
    WaitForSingleObject(thread->end, INFINITE);
    return 0;
}

DWORD WINAPI run_worker(void *parameter)
{
    run_board_worker(*static_cast<BoardWorker *>(parameter));
    return 0;
}

// One of many threads that list, describe, open and close the same boards at once, for a
// bounded time: the codes it met that its calls are not documented to give, and how many
// handles on board 0 it saw open at once, its own among them.
struct CallerThread {
    const char *path;                 // opened by path
    DWORD until;                      // GetTickCount at which it stops
    std::atomic<int> *holders;        // handles on board 0 open now, of every thread
    int most_holders;
    int opened;
    std::string unexpected;
};

void expect_code(CallerThread &caller, const char *call, int code, std::initializer_list<int> codes)
{
    for (int allowed : codes)
        if (code == allowed)
            return;
    if (caller.unexpected.empty())
        caller.unexpected = std::string(call) + " gave " + std::to_string(code);
}

// Holds the board it opened for one exchange, counted among the holders meanwhile.
void use_opened(CallerThread &caller, kestrum_board *&board)
{
    const int holding = ++*caller.holders;
    caller.most_holders = std::max(caller.most_holders, holding);
    ++caller.opened;
    uint32_t j1 = 0, j2 = 0;
    expect_code(caller, "kestrum_exchange", kestrum_exchange(board, 0xFF, 0x0F, &j1, &j2),
                {KESTRUM_OK, KESTRUM_ERROR_NO_ANSWER});
    --*caller.holders;
    expect_code(caller, "kestrum_close", kestrum_close(&board), {KESTRUM_OK});
}

DWORD WINAPI run_caller(void *parameter)
{
    auto *caller = static_cast<CallerThread *>(parameter);
    const std::initializer_list<int> open_codes = {KESTRUM_OK, KESTRUM_ERROR_NO_SUCH_BOARD,
                                                   KESTRUM_ERROR_OPEN_FAILED, KESTRUM_ERROR_IN_USE};
    for (int round = 0; round < 500 && int(GetTickCount() - caller->until) < 0; ++round) {
        uint32_t count = 0, vendor = 0, product = 0;
        char path[KESTRUM_PATH_SIZE];
        expect_code(*caller, "kestrum_count_boards", kestrum_count_boards(&count), {KESTRUM_OK});
        expect_code(*caller, "kestrum_describe_board",
                    kestrum_describe_board(0, &vendor, &product, path, sizeof path, nullptr),
                    {KESTRUM_OK, KESTRUM_ERROR_NO_SUCH_BOARD});
        kestrum_board_list *list = nullptr;
        expect_code(*caller, "kestrum_list_boards", kestrum_list_boards(&list, &count), {KESTRUM_OK});
        for (uint32_t index = 0; list && index <= count; ++index)
            expect_code(*caller, "kestrum_describe_listed",
                        kestrum_describe_listed(list, index, &vendor, &product, path, sizeof path,
                                                nullptr),
                        {index < count ? KESTRUM_OK : KESTRUM_ERROR_NO_SUCH_BOARD});
        if (list)
            expect_code(*caller, "kestrum_free_list", kestrum_free_list(&list), {KESTRUM_OK});

        kestrum_board *board = nullptr;
        const int by_number = kestrum_open(0, &board);
        expect_code(*caller, "kestrum_open", by_number, open_codes);
        if (by_number == KESTRUM_OK)
            use_opened(*caller, board);
        const int by_path = kestrum_open_path(caller->path, &board);
        expect_code(*caller, "kestrum_open_path", by_path, open_codes);
        if (by_path == KESTRUM_OK)
            use_opened(*caller, board);
    }
    return 0;
}

}  // namespace

TEST(Api, VersionIsTheProjectsAndTheDllsResource)
{
    uint32_t major = 0, minor = 0, patch = 0;
    ASSERT_NO_FATAL_FAILURE(expect_the_projects_version(major, minor, patch));

    const std::wstring dll = beside_this_exe(L"kestrum.dll");
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(dll.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "kestrum.dll has no version resource";
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(dll.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, (major << 16) | minor);
    EXPECT_EQ(fixed->dwFileVersionLS, patch << 16);
    wchar_t *text = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\FileVersion",
                               reinterpret_cast<void **>(&text), &length));
    EXPECT_EQ(sim_narrow(text), KESTRUM_VERSION);
}

TEST(Api, EveryCodeHasATextOfItsOwn)
{
    expect_every_code_has_a_text_of_its_own();
}

TEST(Api, MainPathFromC)
{
    ASSERT_TRUE(start_boards("board j1dir=0x0F j2dir=0x03 pullup=0x00 j1_drive=0x0F j1_level=0x05"));
    // J1's lines 0-3 are driven inputs, 4-7 outputs read back; J2's lines 0 and 1 undriven
    // inputs with pull-ups on, 2 and 3 outputs.
    const main_path_case expected = {0x0F, 0x03, 0x00, 0xA0, 0x04, 0xA5, 0x07};
    EXPECT_STREQ(run_main_path(&expected), "");
    EXPECT_EQ(sim_outputs(0).back().bytes, port_report(0xA0, 0x04));
}

TEST(Api, ListsBoardsWithIdsAndPaths)
{
    ASSERT_TRUE(start_boards("board\nboard vid=0x1234\nboard pid=0x0121"));
    std::vector<uint32_t> products;
    std::vector<std::string> paths;
    ASSERT_NO_FATAL_FAILURE(describe_the_boards(2, products, paths));
    EXPECT_EQ(products, (std::vector<uint32_t>{0x0120, 0x0121}));
    if (!DRIVER_LEVEL) {
        EXPECT_EQ(paths, (std::vector<std::string>{sim_narrow(sim_device_path(0)),
                                                   sim_narrow(sim_device_path(2))}));
    }
    uint32_t vendor = 0, product = 0;
    char path[KESTRUM_PATH_SIZE];
    EXPECT_EQ(kestrum_count_boards(nullptr), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_describe_board(0, nullptr, &product, path, sizeof path, nullptr),
              KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_describe_board(0, &vendor, &product, nullptr, 10, nullptr),
              KESTRUM_ERROR_INVALID_ARGUMENT);

    // Opened by path, the second board is the one that gets the exchange.
    ASSERT_NO_FATAL_FAILURE(exchange_once_by_path(board_path(1), 0x12, 0x03));
    EXPECT_TRUE(sim_outputs(0).empty());
    EXPECT_EQ(sim_outputs(1).size(), 0u);
    ASSERT_EQ(sim_outputs(2).size(), 1u);
    EXPECT_EQ(sim_outputs(2)[0].bytes, port_report(0x12, 0x03));
}

// A board's name: its serial number string, else its place, which a replug keeps; the board of a
// name is the one opened by it.
TEST(Api, NamesBoardsAndOpensABoardByItsName)
{
    ASSERT_TRUE(start_boards("board serial=SN-42\nboard serial=\nboard serial=b/c"));
    const auto names = [] {
        std::vector<std::string> listed;
        kestrum_board_list *list = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(kestrum_list_boards(&list, &count), KESTRUM_OK);
        for (uint32_t index = 0; index < count; ++index) {
            char name[KESTRUM_NAME_SIZE] = "";
            EXPECT_EQ(kestrum_listed_name(list, index, name, sizeof name), KESTRUM_OK);
            listed.push_back(name);
        }
        kestrum_free_list(&list);
        return listed;
    };
    const std::vector<std::string> first = names();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], "SN-42");
    EXPECT_EQ(first[1].compare(0, 4, "hid-"), 0) << first[1];
    EXPECT_EQ(first[2], "b%2Fc");
    sim_command("replug 1");
    EXPECT_EQ(names(), first) << "a replug on the same place keeps the name";

    for (uint32_t number = 0; number < 3; ++number) {
        SCOPED_TRACE(first[number]);
        kestrum_board *board = nullptr;
        ASSERT_EQ(kestrum_open_name(first[number].c_str(), &board), KESTRUM_OK);
        uint32_t j1 = 0, j2 = 0;
        EXPECT_EQ(kestrum_exchange(board, 0x40 + number, 0x01, &j1, &j2), KESTRUM_OK);
        EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
        ASSERT_EQ(sim_outputs(number).size(), 1u);
        EXPECT_EQ(sim_outputs(number)[0].bytes, port_report(uint8_t(0x40 + number), 0x01));
    }

    kestrum_board *board = nullptr;
    EXPECT_EQ(kestrum_open_name("SN-43", &board), KESTRUM_ERROR_NO_SUCH_BOARD);
    EXPECT_EQ(kestrum_open_name("", &board), KESTRUM_ERROR_NO_SUCH_BOARD);
    EXPECT_EQ(board, nullptr);
    EXPECT_EQ(kestrum_open_name(nullptr, &board), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_open_name("SN-42", nullptr), KESTRUM_ERROR_INVALID_ARGUMENT);

    kestrum_board_list *list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(kestrum_list_boards(&list, &count), KESTRUM_OK);
    char name[KESTRUM_NAME_SIZE] = "untouched";
    EXPECT_EQ(kestrum_listed_name(list, 0, name, 5), KESTRUM_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(kestrum_listed_name(list, 0, name, 6), KESTRUM_OK);
    EXPECT_STREQ(name, "SN-42");
    EXPECT_EQ(kestrum_listed_name(list, 3, name, sizeof name), KESTRUM_ERROR_NO_SUCH_BOARD);
    EXPECT_EQ(kestrum_listed_name(list, 0, nullptr, 0), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_free_list(&list), KESTRUM_OK);
    EXPECT_EQ(kestrum_listed_name(list, 0, name, sizeof name), KESTRUM_ERROR_CLOSED);
}

TEST(Api, NoSuchBoard)
{
    ASSERT_TRUE(start_boards(""));
    expect_no_board({"", "\\\\.\\pipe\\no-such-board", "\\\\?\\hid#\xff\xfe#bad-utf8"});
}

// A HID device of another vendor or product is refused by its path too: the IDs are those of
// the device opened, and nothing of ours reaches it. At the driver level the path is the one
// Wine's own enumeration gives the device.
TEST(Api, OpenPathRefusesADeviceThatIsNoBoard)
{
    ASSERT_TRUE(start_boards("board vid=0x1234\nboard pid=0x0122"));
    for (int device = 0; device < 2; ++device) {
        const std::string path = sim_narrow(device_path(device));
        SCOPED_TRACE(path);
        ASSERT_FALSE(path.empty()) << "the platform presents no device " << device;
        kestrum_board *board = nullptr;
        EXPECT_EQ(kestrum_open_path(path.c_str(), &board), KESTRUM_ERROR_NO_SUCH_BOARD);
        EXPECT_EQ(board, nullptr);
        if (!DRIVER_LEVEL) {
            EXPECT_EQ(sim_wait_open_handles(0, device), 0);
        }
    }
    EXPECT_TRUE(sim_outputs().empty()) << "a report reached a device that is no board";
}

// Faults only a stand-in can make: a board whose capabilities can't be read, and reports that
// go out or come back short.
TEST(Api, OpenFailsAndExchangeFailsOnBrokenDevices)
{
    if (DRIVER_LEVEL)
        GTEST_SKIP() << "Wine's HID stack never shows these faults";
    struct Case {
        const char *settings;
        int open, exchange;
    } cases[] = {
        {"board caps_fail=1", KESTRUM_ERROR_OPEN_FAILED, KESTRUM_ERROR_CLOSED},
        {"board short_write=1", KESTRUM_OK, KESTRUM_ERROR_NO_ANSWER},
        {"board short_read=1", KESTRUM_OK, KESTRUM_ERROR_NO_ANSWER},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.settings);
        ASSERT_TRUE(start_boards(each.settings));
        kestrum_board *board = nullptr;
        EXPECT_EQ(kestrum_open(0, &board), each.open);
        uint32_t j1 = 0x55, j2 = 0x55;
        EXPECT_EQ(kestrum_exchange(board, 0xFF, 0x0F, &j1, &j2), each.exchange);
        EXPECT_EQ(j1, 0x55u) << "an input written on failure";
        EXPECT_EQ(kestrum_close(&board), each.open == KESTRUM_OK ? KESTRUM_OK : KESTRUM_ERROR_CLOSED);
        EXPECT_EQ(sim_wait_open_handles(0, 0), 0) << "a handle left open";
    }
}

TEST(Api, ValuesOutOfRangeAndNullOutputsAreRefused)
{
    ASSERT_TRUE(start_boards("board"));
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    expect_refused_values(board);
    // Nothing refused reached the board, and the handle still works.
    EXPECT_TRUE(sim_outputs(0).empty());
    uint32_t a = 0, b = 0;
    EXPECT_EQ(kestrum_exchange(board, 0xFF, 0x0F, &a, &b), KESTRUM_OK);
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
}

TEST(Api, ClosedHandleGivesAnErrorNotACrash)
{
    ASSERT_TRUE(start_boards("board"));
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    expect_closed_handle_errors(board);
    EXPECT_TRUE(sim_outputs(0).empty());
    if (!DRIVER_LEVEL) {
        EXPECT_EQ(sim_wait_open_handles(0, 0), 0);
    }
}

TEST(Api, WrongEchoReportsAreSkipped)
{
    ASSERT_TRUE(start_boards("board j1dir=0xFF j1_drive=0xFF j1_level=0xC3 bad_echo=5"));
    ASSERT_NO_FATAL_FAILURE(expect_wrong_echo_reports_skipped());
    EXPECT_EQ(sim_outputs(0).size(), 4u) << "one command per call however many reports came";
}

// A reply that comes after the exchange gave up on it (the board answers 3 s late, the
// exchange waits 2 s) waits on the handle; the next exchange, of either kind, must take its own
// reply and not that one.
TEST(Api, AReplyAfterTheBoundIsNotTakenByTheNextExchange)
{
    ASSERT_TRUE(start_boards("board j1dir=0x00 j2dir=0x00 pullup=0x01"));
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    for (const bool late_is_config : {true, false}) {
        SCOPED_TRACE(late_is_config ? "a late configuration reply, then a port exchange"
                                    : "a late port reply, then a configuration read");
        sim_set(0, "delay_ms=3000");
        uint32_t a = 0, b = 0, c = 0;
        const DWORD started = GetTickCount();
        if (late_is_config)
            EXPECT_EQ(kestrum_read_config(board, &a, &b, &c), KESTRUM_ERROR_NO_ANSWER);
        else
            EXPECT_EQ(kestrum_exchange(board, 0x3C, 0x05, &a, &b), KESTRUM_ERROR_NO_ANSWER);
        EXPECT_LT(GetTickCount() - started, 2500u) << "the exchange waits 2 s for its reply";
        sim_set(0, "delay_ms=0");
        // The late reply is on its way; let it arrive before the next command goes out (sent by
        // the board, then a moment through the stack).
        ASSERT_TRUE(sim_wait_replies_sent(0));
        Sleep(200);
        if (late_is_config) {
            ASSERT_EQ(kestrum_exchange(board, 0xA5, 0x0A, &a, &b), KESTRUM_OK);
            EXPECT_EQ(a, 0xA5u);
            EXPECT_EQ(b, 0x0Au);
        } else {
            ASSERT_EQ(kestrum_read_config(board, &a, &b, &c), KESTRUM_OK);
            EXPECT_EQ(a, 0x00u);
            EXPECT_EQ(b, 0x00u);
            EXPECT_EQ(c, 0x01u);
        }
        // And every exchange after it keeps to its own reply.
        ASSERT_EQ(kestrum_exchange(board, 0x5A, 0x05, &a, &b), KESTRUM_OK);
        EXPECT_EQ(a, 0x5Au);
        EXPECT_EQ(b, 0x05u);
    }
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
}

// A report that comes after an exchange has taken its reply and before the next command (here the
// copy that the board sends right behind each reply) waits on the handle, in the read that the
// link keeps posted there; the next exchange, of either kind, must take its own reply and not
// that one.
TEST(Api, AReportAfterTheReplyIsNotTakenByTheNextExchange)
{
    ASSERT_TRUE(start_boards("board j1dir=0x00 j2dir=0x00 pullup=0x01 reply_twice=1"));
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    ReportWitness witness;
    ASSERT_TRUE(witness.open());
    const struct {
        const char *what;
        bool config;
        uint32_t j1_output, j2_output;
    } steps[] = {
        {"a port exchange", false, 0x3C, 0x05},
        {"a configuration read after a port reply's copy", true, 0, 0},
        {"a port exchange after a configuration reply's copy", false, 0xA5, 0x0A},
        {"a port exchange after a port reply's copy", false, 0x5A, 0x03},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        uint32_t a = 0, b = 0, c = 0;
        if (step.config) {
            ASSERT_EQ(kestrum_read_config(board, &a, &b, &c), KESTRUM_OK);
            EXPECT_EQ(a, 0x00u);
            EXPECT_EQ(b, 0x00u);
            EXPECT_EQ(c, 0x01u);
        } else {
            ASSERT_EQ(kestrum_exchange(board, step.j1_output, step.j2_output, &a, &b), KESTRUM_OK);
            EXPECT_EQ(a, step.j1_output);
            EXPECT_EQ(b, step.j2_output);
        }
        // The reply and its copy; the copy is on the handle before the next command goes out.
        ASSERT_TRUE(witness.wait_reports(2)) << "the reply's copy did not come";
    }
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
    EXPECT_EQ(sim_outputs(0).size(), 4u) << "one command per step";
}

// Closing a handle whose link has reads posted on the board, whichever thread posted them: the
// close ends them at once, leaves no handle of its own open, and the board opens again at once
// and answers its own reply.
TEST(Api, ACloseWithReadsPendingLeavesNoHandleAndTheBoardOpensAtOnce)
{
    enum Poster { THIS_THREAD, TIMED_OUT, RUNNING_THREAD, ENDED_THREAD };
    const struct {
        const char *what;
        Poster poster;
    } cases[] = {
        {"between exchanges, this thread's read", THIS_THREAD},
        {"after a reply that did not come in time, both reads", TIMED_OUT},
        {"posted by a thread that still runs", RUNNING_THREAD},
        {"posted by a thread that has ended", ENDED_THREAD},
    };
    // The first board opened in a process leaves handles that the system keeps for the rest of
    // it (the directory of named objects among them): one round before any is counted.
    ASSERT_TRUE(start_boards("board j1dir=0x00 j2dir=0x00"));
    kestrum_board *first = nullptr;
    ASSERT_EQ(kestrum_open(0, &first), KESTRUM_OK);
    EXPECT_EQ(kestrum_close(&first), KESTRUM_OK);
    sim_stop();
    for (const auto &each : cases) {
        SCOPED_TRACE(each.what);
        ASSERT_TRUE(start_boards("board j1dir=0x00 j2dir=0x00"));
        const long handles_before = handle_count(GetCurrentProcess());
        kestrum_board *board = nullptr;
        ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
        uint32_t j1 = 0, j2 = 0;
        ReportWitness late_reply;
        ExchangeThread other = {board, CreateEventW(nullptr, TRUE, FALSE, nullptr),
                                CreateEventW(nullptr, TRUE, FALSE, nullptr), -1};
        HANDLE thread = nullptr;
        if (each.poster == THIS_THREAD) {
            ASSERT_EQ(kestrum_exchange(board, 0x3C, 0x05, &j1, &j2), KESTRUM_OK);
        } else if (each.poster == TIMED_OUT) {
            sim_set(0, "delay_ms=3000");
            EXPECT_EQ(kestrum_exchange(board, 0x3C, 0x05, &j1, &j2), KESTRUM_ERROR_NO_ANSWER);
            sim_set(0, "delay_ms=0");
            // Opened after the board's handle, so that the late reply is seen going by.
            ASSERT_TRUE(late_reply.open());
        } else {
            thread = CreateThread(nullptr, 0, exchange_and_wait, &other, 0, nullptr);
            ASSERT_NE(thread, nullptr);
            ASSERT_EQ(WaitForSingleObject(other.done, 10000), WAIT_OBJECT_0);
            EXPECT_EQ(other.result, KESTRUM_OK);
            if (each.poster == ENDED_THREAD) {
                SetEvent(other.end);
                ASSERT_TRUE(thread_ended(thread, 10000));
            }
        }
        const DWORD started = GetTickCount();
        EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
        EXPECT_LT(GetTickCount() - started, 1000u) << "the close waited for its reads' bound";
        ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK) << "the board is still held";
        EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
        if (thread) {
            SetEvent(other.end);
            ASSERT_TRUE(thread_ended(thread, 10000));
        }
        CloseHandle(other.end);
        CloseHandle(other.done);
        // The late reply goes out while no handle of the link is open, so that the next
        // exchange meets its own reply only.
        if (each.poster == TIMED_OUT) {
            ASSERT_TRUE(late_reply.wait_reports(1)) << "the late reply did not come";
        }
        late_reply.close();
        EXPECT_EQ(handle_count(GetCurrentProcess()), handles_before);
        if (!DRIVER_LEVEL) {
            EXPECT_EQ(sim_wait_open_handles(0, 0), 0);
        }

        ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
        ASSERT_EQ(kestrum_exchange(board, 0xA5, 0x0A, &j1, &j2), KESTRUM_OK);
        EXPECT_EQ(j1, 0xA5u);
        EXPECT_EQ(j2, 0x0Au);
        EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
        sim_stop();
    }
}

// A board is one handle's at a time, in this program as in others: while one holds it, an open
// by number or by path is refused, and the refused one sends nothing; once it is closed, the
// board opens again. Another board stays free meanwhile.
TEST(Api, ASecondOpenIsRefusedUntilTheFirstHandleIsClosed)
{
    ASSERT_TRUE(start_boards("board j1dir=0 j2dir=0\nboard j1dir=0 j2dir=0"));
    const std::string path = board_path(0);
    kestrum_board *first = nullptr;
    ASSERT_EQ(kestrum_open(0, &first), KESTRUM_OK);
    for (const bool by_path : {false, true}) {
        SCOPED_TRACE(by_path ? "by path" : "by number");
        kestrum_board *second = nullptr;
        EXPECT_EQ(by_path ? kestrum_open_path(path.c_str(), &second) : kestrum_open(0, &second),
                  KESTRUM_ERROR_IN_USE);
        EXPECT_EQ(second, nullptr);
    }
    kestrum_board *other_board = nullptr;
    EXPECT_EQ(kestrum_open(1, &other_board), KESTRUM_OK) << "the other board is held too";
    EXPECT_EQ(kestrum_close(&other_board), KESTRUM_OK);
    EXPECT_TRUE(sim_outputs(0).empty()) << "a refused open sent a report";

    uint32_t j1 = 0, j2 = 0;
    ASSERT_EQ(kestrum_exchange(first, 0x12, 0x03, &j1, &j2), KESTRUM_OK);
    EXPECT_EQ(j1, 0x12u) << "the refusals disturbed the handle that holds the board";
    ASSERT_EQ(kestrum_close(&first), KESTRUM_OK);
    kestrum_board *second = nullptr;
    ASSERT_EQ(kestrum_open_path(path.c_str(), &second), KESTRUM_OK);
    ASSERT_EQ(kestrum_exchange(second, 0x34, 0x05, &j1, &j2), KESTRUM_OK);
    EXPECT_EQ(j1, 0x34u);
    EXPECT_EQ(kestrum_close(&second), KESTRUM_OK);
    const std::vector<SimEvent> outputs = sim_outputs(0);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].bytes, port_report(0x12, 0x03));
    EXPECT_EQ(outputs[1].bytes, port_report(0x34, 0x05));
}

// Another program that has the board: kestrum-cli's watch and a program of the library's hold
// it for themselves, the panel shares it with other panels only. Each refuses this program's
// open while it runs, and once it is ended by force, the board opens at once.
TEST(Api, ABoardOfAnotherProgramIsRefusedAndFreeAtOnceWhenItDies)
{
    const struct {
        const char *what;
        std::wstring program;
        const wchar_t *arguments;
        bool panel;   // connected and polling by its buttons
    } holders[] = {
        {"kestrum-cli watch", program_of_build(L"kestrum-cli.exe"), L"watch --interval 20", false},
        {"a program of the library's", L"board_holder.exe", L"0 0", false},
        {"the panel, polling", program_of_build(L"kestrum.exe"), L"", true},
    };
    for (const auto &holder : holders) {
        SCOPED_TRACE(holder.what);
        ASSERT_TRUE(start_boards("board j1dir=0 j2dir=0"));
        const std::string path = board_path(0);
        ChildProgram program;
        // Its output is captured, not mixed into this test's.
        ChildStart how;
        how.capture_output = true;
        ASSERT_TRUE(start_program(program, holder.program.c_str(), holder.arguments, how));
        if (holder.panel) {
            ASSERT_NE(wait_for_panel(program, 15000), nullptr) << why_no_panel(program);
            ASSERT_TRUE(send_command(program.panel, IDC_CONNECT));
            ASSERT_TRUE(send_command(program.panel, IDC_TRANSFER));
        }
        ASSERT_TRUE(sim_wait_outputs(3, 0, 15000)) << "the other program does not poll the board";
        kestrum_board *board = nullptr;
        EXPECT_EQ(kestrum_open(0, &board), KESTRUM_ERROR_IN_USE);
        EXPECT_EQ(kestrum_open_path(path.c_str(), &board), KESTRUM_ERROR_IN_USE);
        EXPECT_EQ(board, nullptr);

        ASSERT_TRUE(TerminateProcess(program.process.hProcess, 99));
        ASSERT_EQ(WaitForSingleObject(program.process.hProcess, 10000), WAIT_OBJECT_0);
        ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK) << "the board stayed held after the end";
        uint32_t j1 = 0, j2 = 0;
        EXPECT_EQ(kestrum_exchange(board, 0xC3, 0x09, &j1, &j2), KESTRUM_OK);
        EXPECT_EQ(j1, 0xC3u);
        EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
        EXPECT_EQ(sim_outputs(0).back().bytes, port_report(0xC3, 0x09));
        sim_stop();
    }
}

// A board that sends unasked reports of another echo every 10 ms, for ever, by every way in:
// each exchange takes its own reply from among them, and one whose reply is 7 s late ends
// within its bound, though no single wait for the next report is longer than the bound: its
// reads together wait at most 2 s, then it fails. The configuration read shows a report taken
// for the reply: the unasked ones are port replies. (Every 10 ms, not 5: while the test waits
// for the late reply nobody reads, and a stand-in's pipe holds about 1,000 reports; a full one
// would hold the late reply back.)
TEST(Api, AnExchangeEndsWithinItsBoundWhileWrongEchoReportsKeepComing)
{
    ASSERT_TRUE(start_boards("board j1dir=0 j2dir=0 pullup=0x01 stray_ms=10"));
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    const auto expect_own_replies = [&](uint32_t j1_output, uint32_t j2_output) {
        uint32_t j1 = 0, j2 = 0, pullup = 0;
        ASSERT_EQ(kestrum_exchange(board, j1_output, j2_output, &j1, &j2), KESTRUM_OK);
        EXPECT_EQ(j1, j1_output);
        EXPECT_EQ(j2, j2_output);
        ASSERT_EQ(kestrum_read_config(board, &j1, &j2, &pullup), KESTRUM_OK);
        EXPECT_EQ(j1, 0x00u);
        EXPECT_EQ(j2, 0x00u);
        EXPECT_EQ(pullup, 0x01u);
    };
    {
        SCOPED_TRACE("before the late reply");
        expect_own_replies(0x3C, 0x05);
    }

    sim_set(0, "delay_ms=7000");
    PendingExchange pending = {board, 0x55, 0x55, -1};
    const DWORD started = GetTickCount();
    HANDLE thread = CreateThread(nullptr, 0, run_exchange, &pending, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0) << "the exchange never ended";
    const DWORD took = GetTickCount() - started;
    CloseHandle(thread);
    EXPECT_EQ(pending.result, KESTRUM_ERROR_NO_ANSWER);
    EXPECT_LT(took, 6000u) << "the exchange waited past its bound";
    EXPECT_EQ(pending.j1_input, 0x55u) << "an input written on failure";

    // Once the late reply is out, among the reports that still keep coming, the handle
    // exchanges again.
    sim_set(0, "delay_ms=0");
    ASSERT_TRUE(sim_wait_replies_sent(0, 15000));
    Sleep(200);
    {
        SCOPED_TRACE("after the late reply");
        expect_own_replies(0xA5, 0x0A);
    }
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
}

// Any function from any number of threads at once: six threads list, describe, open and close
// the same boards side by side, with no board, with one that can't be opened, with one they
// take in turn, and with one unplugged and plugged in again meanwhile. Nothing crashes, every
// call gives a code its comment gives, and board 0 is never held by two handles at once.
TEST(Api, ManyThreadsListOpenAndCloseAtOnce)
{
    const struct {
        const char *what;
        const char *config;
        bool unplugs;
        bool opens;   // some open succeeds
    } cases[] = {
        {"no board", "", false, false},
        {"a board that can't be opened", "board noopen=1", false, false},
        {"a board they take in turn", "board j1dir=0 j2dir=0", false, true},
        {"a board unplugged and plugged in again", "board j1dir=0 j2dir=0", true, true},
    };
    constexpr int THREADS = 6;
    constexpr DWORD RUN_MS = 3000;
    for (const auto &each : cases) {
        SCOPED_TRACE(each.what);
        if (DRIVER_LEVEL && std::string(each.config).find("noopen") != std::string::npos)
            continue;   // the driver level's devices always open
        ASSERT_TRUE(start_boards(each.config));
        const std::string path = *each.config
            ? sim_narrow(device_path(0))
            : "\\\\?\\hid#vid_1352&pid_0120#none#{4d1e55b2-f16f-11cf-88cb-001111000030}";
        std::atomic<int> holders(0);
        CallerThread callers[THREADS];
        HANDLE threads[THREADS];
        const DWORD until = GetTickCount() + RUN_MS;
        for (int i = 0; i < THREADS; ++i) {
            callers[i] = {path.c_str(), until, &holders, 0, 0, ""};
            threads[i] = CreateThread(nullptr, 0, run_caller, &callers[i], 0, nullptr);
            ASSERT_NE(threads[i], nullptr);
        }
        for (int replugs = 0; each.unplugs && replugs < 50 && int(GetTickCount() - until) < 0;
             ++replugs) {
            Sleep(100);
            sim_command("unplug 0");
            Sleep(100);
            sim_command("plug 0");
        }
        ASSERT_EQ(WaitForMultipleObjects(THREADS, threads, TRUE, 60000), WAIT_OBJECT_0);
        int opened = 0;
        for (int i = 0; i < THREADS; ++i) {
            CloseHandle(threads[i]);
            EXPECT_EQ(callers[i].unexpected, "") << "thread " << i;
            EXPECT_LE(callers[i].most_holders, 1) << "thread " << i << " saw board 0 held twice";
            opened += callers[i].opened;
        }
        EXPECT_EQ(opened > 0, each.opens) << opened << " opens succeeded";
        sim_stop();
    }
}

// Written, the configuration is pending until the replug; the handle's connection is closed.
TEST(Api, WrittenConfigurationTakesEffectAfterTheReplug)
{
    ASSERT_TRUE(start_boards("board j1dir=0xFF j2dir=0x0F pullup=0x00"));
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    ASSERT_EQ(kestrum_write_config(board, 0x0F, 0x03, 0x01), KESTRUM_OK);
    std::vector<uint8_t> written(65, 0);
    const uint8_t command[] = {0xF9, 0, 0x01, 0, 0, 0x0F, 0x03};
    memcpy(written.data() + 1, command, sizeof command);
    ASSERT_EQ(sim_outputs(0).size(), 1u);
    EXPECT_EQ(sim_outputs(0)[0].bytes, written);

    expect_closed_by_the_write(board);
    EXPECT_EQ(sim_outputs(0).size(), 1u);
    const SimBoardState pending = sim_state(0);
    EXPECT_EQ(pending.j1_direction, 0xFF);
    EXPECT_EQ(pending.pending_j1_direction, 0x0F);

    sim_command("replug 0");
    expect_configuration(0x0F, 0x03, 0x01);
}

TEST(Api, UnpluggedBoardDoesNotAnswer)
{
    for (bool mid_exchange : {false, true}) {
        SCOPED_TRACE(mid_exchange ? "unplugged during the exchange" : "unplugged before it");
        ASSERT_TRUE(start_boards("board j1dir=0x0F j1_drive=0x0F j1_level=0x05"));
        kestrum_board *board = nullptr;
        ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
        uint32_t j1 = 0, j2 = 0;
        ASSERT_EQ(kestrum_exchange(board, 0xFF, 0x0F, &j1, &j2), KESTRUM_OK);
        PendingExchange pending = {board, 0x55, 0x55, -1};
        HANDLE thread = nullptr;
        if (mid_exchange) {
            // The reply waits long enough for the unplug to come first.
            sim_set(0, "delay_ms=3000");
            thread = CreateThread(nullptr, 0, run_exchange, &pending, 0, nullptr);
            ASSERT_NE(thread, nullptr);
            ASSERT_TRUE(sim_wait_outputs(2, 0));
        }
        sim_command("unplug 0");
        if (mid_exchange) {
            ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0)
                << "the exchange outlived the unplug";
            CloseHandle(thread);
        } else {
            run_exchange(&pending);
        }
        EXPECT_EQ(pending.result, KESTRUM_ERROR_NO_ANSWER);
        EXPECT_EQ(pending.j1_input, 0x55u) << "an input written on failure";
        EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
        kestrum_board *again = nullptr;
        EXPECT_EQ(kestrum_open(0, &again), KESTRUM_ERROR_NO_SUCH_BOARD);
        sim_stop();
    }
}

TEST(Api, TwoBoardsFromTwoThreadsAtOnce)
{
    ASSERT_TRUE(start_boards("board j1dir=0 j2dir=0\nboard j1dir=0 j2dir=0"));
    // Every line is an output: the board reads back what it was sent.
    BoardWorker workers[2] = {{0, 0, 0, 0x05, 300, 0, ""}, {1, 0, 0, 0x0A, 300, 0, ""}};
    HANDLE threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = CreateThread(nullptr, 0, run_worker, &workers[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    ASSERT_EQ(WaitForMultipleObjects(2, threads, TRUE, 60000), WAIT_OBJECT_0);
    for (int i = 0; i < 2; ++i) {
        CloseHandle(threads[i]);
        EXPECT_EQ(workers[i].failures, 0) << "board " << i << ": " << workers[i].first_failure;
        const std::vector<SimEvent> outputs = sim_outputs(i);
        EXPECT_EQ(outputs.size(), 300u);
        for (const SimEvent &event : outputs)
            if (event.bytes.size() < 6 || event.bytes[5] != workers[i].j2_output) {
                ADD_FAILURE() << "board " << i << " got another thread's command";
                break;
            }
    }
}

TEST(Api, ReadmeExampleRunsAsWritten)
{
    if (DRIVER_LEVEL)
        GTEST_SKIP() << "the example is run beside the stand-ins";
    ASSERT_TRUE(start_boards("board j1dir=0x0F j2dir=0x03 pullup=0x00 j1_drive=0x0F j1_level=0x05"
                             "\nboard pid=0x0121"));
    ChildProgram example;
    ChildStart how;
    how.capture_output = true;
    ASSERT_TRUE(start_program(example, L"readme_example.exe", L"", how));
    EXPECT_EQ(finish_program(example, 20000), 0) << example.err;
    EXPECT_EQ(example.out, "board 0: 0x1352 0x0120 " + sim_narrow(sim_device_path(0)) + "\r\n" +
                               "board 1: 0x1352 0x0121 " + sim_narrow(sim_device_path(1)) + "\r\n" +
                               "directions J1 0x0f J2 0x03, pull-ups on\r\n"
                               "inputs J1 0xa5 J2 0x03\r\n");
    EXPECT_EQ(example.err, "");
    EXPECT_EQ(sim_outputs(0).back().bytes, port_report(0xA5, 0x03));

    // With no board, it tells why on standard error and ends with the code.
    ASSERT_TRUE(start_boards(""));
    ChildProgram alone;
    ASSERT_TRUE(start_program(alone, L"readme_example.exe", L"", how));
    EXPECT_EQ(finish_program(alone, 20000), KESTRUM_ERROR_NO_SUCH_BOARD);
    EXPECT_EQ(alone.out, "");
    EXPECT_EQ(alone.err, "kestrum: there is no such board\r\n");
}
