// The C API through kestrum.h and libkestrum.so against kernel-level boards: run as root in a
// guest whose kernel has dummy_hcd (scripts/guest.sh), where the Linux board server makes each
// board a USB gadget that usbhid and hidraw serve. Only the header's functions reach the
// boards; the server's control commands set them up, unplug them and tell what they received.
#include "kestrum.h"

#include "api_main_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string session = "api-usb-" + std::to_string(getpid());
pid_t server = -1;

// Runs `simboard ctl SESSION command`; its output, and ok set to whether it answered "ok".
std::string ctl(const std::string &command, bool *ok = nullptr)
{
    const std::string line = std::string(KESTRUM_SIMBOARD) + " ctl " + session + " " + command +
                             " 2>&1";
    FILE *pipe = popen(line.c_str(), "r");
    std::string output;
    char chunk[512];
    size_t count = 0;
    while (pipe && (count = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, count);
    const int status = pipe ? pclose(pipe) : -1;
    if (ok)
        *ok = status == 0;
    return output;
}

void stop_boards()
{
    if (server < 0)
        return;
    ctl("quit");
    int status = 0;
    waitpid(server, &status, 0);
    server = -1;
}

// Starts the board server with config's boards (a config file's lines) as USB gadgets, and
// waits for each board's hidraw node; false, with the reason printed, when they don't come.
bool start_boards(const std::string &config, int boards)
{
    stop_boards();
    const std::string config_file = "/tmp/" + session + ".conf";
    FILE *file = fopen(config_file.c_str(), "w");
    if (!file)
        return false;
    fputs(config.c_str(), file);
    fclose(file);
    server = fork();
    if (server == 0) {
        execl(KESTRUM_SIMBOARD, KESTRUM_SIMBOARD, "serve", session.c_str(), "--usb", "--config",
              config_file.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 300; ++i) {
        bool ok = false;
        const std::string devices = ctl("devices", &ok);
        int nodes = 0;
        for (size_t at = devices.find("/dev/hidraw"); at != std::string::npos;
             at = devices.find("/dev/hidraw", at + 1))
            ++nodes;
        if (ok && nodes == boards) {
            // udev's rules for the new nodes are done before a test sets a node's mode.
            return system("udevadm settle --timeout=30") == 0;
        }
        int status = 0;
        if (waitpid(server, &status, WNOHANG) == server) {
            server = -1;
            ADD_FAILURE() << "the board server ended";
            return false;
        }
        usleep(100 * 1000);
    }
    ADD_FAILURE() << "the boards' nodes did not come: " << ctl("devices");
    return false;
}

// Board index's /dev/hidrawN as the server lists it; "" when it is no device now.
std::string board_node(int index)
{
    const std::string devices = ctl("devices");
    const std::string prefix = std::to_string(index) + " ";
    for (size_t at = 0; at < devices.size();) {
        size_t end = devices.find('\n', at);
        if (end == std::string::npos)
            end = devices.size();
        const std::string line = devices.substr(at, end - at);
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
        at = end + 1;
    }
    return "";
}

// The output reports board index received, in hex, report ID first, in order.
std::vector<std::string> board_outputs(int index)
{
    std::vector<std::string> outputs;
    const std::string record = ctl("record " + std::to_string(index));
    const std::string kind = " " + std::to_string(index) + " out ";
    for (size_t at = record.find(kind); at != std::string::npos; at = record.find(kind, at + 1)) {
        const size_t start = at + kind.size();
        outputs.push_back(record.substr(start, record.find('\n', start) - start));
    }
    return outputs;
}

// The port command as the board receives it, its first bytes: report ID 0, the command's code,
// then J1's and J2's output levels.
std::string port_report(uint8_t j1_output, uint8_t j2_output)
{
    char text[16];
    snprintf(text, sizeof text, "002001%02x02%02x", j1_output, j2_output);
    return text;
}

bool starts_with(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

std::string board_path(uint32_t number)
{
    uint32_t vendor = 0, product = 0;
    char path[KESTRUM_PATH_SIZE] = "";
    EXPECT_EQ(kestrum_describe_board(number, &vendor, &product, path, sizeof path, nullptr),
              KESTRUM_OK);
    return path;
}

class UsbApi : public testing::Test {
protected:
    void TearDown() override { stop_boards(); }
};

// Many exchanges on one board of its own from a thread of its own, each reply checked against
// what that board answers: J1's high nibble driven at j1_level, every other line an output.
struct BoardWorker {
    uint32_t number;
    int index;   // the server's board
    uint32_t j1_level;
    uint32_t j2_output;
    int exchanges;
    int failures;
    std::string first_failure;
};

void run_worker(BoardWorker *worker)
{
    kestrum_board *board = nullptr;
    int result = kestrum_open(worker->number, &board);
    for (int i = 0; result == KESTRUM_OK && i < worker->exchanges; ++i) {
        uint32_t j1_input = 0, j2_input = 0;
        const uint32_t j1_output = uint32_t(i * 7 + worker->number) & 0xFF;
        result = kestrum_exchange(board, j1_output, worker->j2_output, &j1_input, &j2_input);
        const uint32_t expected = worker->j1_level | (j1_output & 0x0F);
        if (result == KESTRUM_OK && (j1_input != expected || j2_input != worker->j2_output) &&
            !worker->failures++)
            worker->first_failure = "exchange " + std::to_string(i) + " read " +
                                    std::to_string(j1_input) + "/" + std::to_string(j2_input) +
                                    ", expected " + std::to_string(expected);
    }
    if (result != KESTRUM_OK && !worker->failures++)
        worker->first_failure = kestrum_error_text(result);
    if (kestrum_close(&board) != KESTRUM_OK && !worker->failures++)
        worker->first_failure = "the close failed";
}

}  // namespace

TEST_F(UsbApi, VersionAndErrorTexts)
{
    uint32_t major = 9, minor = 9, patch = 9;
    ASSERT_EQ(kestrum_version(&major, &minor, &patch), KESTRUM_OK);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch),
              KESTRUM_VERSION);
    EXPECT_EQ(kestrum_version(&major, nullptr, &patch), KESTRUM_ERROR_INVALID_ARGUMENT);
    const std::string unknown = kestrum_error_text(KESTRUM_ERROR_IN_USE + 1);
    EXPECT_EQ(unknown, "unknown error code");
    std::vector<std::string> seen;
    for (int code = KESTRUM_OK; code <= KESTRUM_ERROR_IN_USE; ++code) {
        const std::string text = kestrum_error_text(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_NE(text, unknown) << code;
        for (const std::string &other : seen)
            EXPECT_NE(text, other) << code;
        seen.push_back(text);
    }
}

TEST_F(UsbApi, MainPathFromC)
{
    ASSERT_TRUE(start_boards("board j1dir=0x0F j2dir=0x03 pullup=0x00 j1_drive=0x0F j1_level=0x05\n", 1));
    // J1's lines 0-3 are driven inputs, 4-7 outputs read back; J2's lines 0 and 1 undriven
    // inputs with pull-ups on, 2 and 3 outputs.
    const main_path_case expected = {0x0F, 0x03, 0x00, 0xA0, 0x04, 0xA5, 0x07};
    EXPECT_STREQ(run_main_path(&expected), "");
    const std::vector<std::string> outputs = board_outputs(0);
    ASSERT_FALSE(outputs.empty());
    EXPECT_TRUE(starts_with(outputs.back(), port_report(0xA0, 0x04))) << outputs.back();
}

// Two boards and a device of another vendor: the boards alone are listed, with the IDs and
// the hidraw nodes the kernel gave them, and opened by path each gets its own commands.
TEST_F(UsbApi, ListsBoardsOpensByPathAndRefusesADeviceThatIsNoBoard)
{
    ASSERT_TRUE(start_boards("board\nboard vid=0x046D pid=0xC077\nboard pid=0x0121\n", 3));
    uint32_t count = 0;
    ASSERT_EQ(kestrum_count_boards(&count), KESTRUM_OK);
    ASSERT_EQ(count, 2u) << "another vendor's device is no board";
    std::vector<std::string> paths(2);
    for (uint32_t number = 0; number < 2; ++number) {
        uint32_t vendor = 0, product = 0, length = 0;
        ASSERT_EQ(kestrum_describe_board(number, &vendor, &product, nullptr, 0, &length),
                  KESTRUM_ERROR_BUFFER_TOO_SMALL);
        std::vector<char> path(length, 'x');
        ASSERT_EQ(kestrum_describe_board(number, &vendor, &product, path.data(), length - 1,
                                         &length),
                  KESTRUM_ERROR_BUFFER_TOO_SMALL);
        ASSERT_EQ(kestrum_describe_board(number, &vendor, &product, path.data(), length, &length),
                  KESTRUM_OK);
        EXPECT_EQ(vendor, 0x1352u);
        EXPECT_EQ(strlen(path.data()) + 1, length);
        // The server's board 0 is product 0x0120, its board 2 product 0x0121.
        const int index = product == 0x0121 ? 2 : 0;
        EXPECT_TRUE(product == 0x0120 || product == 0x0121) << product;
        EXPECT_EQ(path.data(), board_node(index)) << "board number " << number;
        paths[number] = path.data();
    }
    EXPECT_NE(paths[0], paths[1]);
    uint32_t vendor = 0, product = 0;
    char path[KESTRUM_PATH_SIZE];
    EXPECT_EQ(kestrum_describe_board(2, &vendor, &product, path, sizeof path, nullptr),
              KESTRUM_ERROR_NO_SUCH_BOARD);

    // By path, board 2 is the one that gets the exchange.
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open_path(board_node(2).c_str(), &board), KESTRUM_OK);
    uint32_t j1 = 0, j2 = 0;
    EXPECT_EQ(kestrum_exchange(board, 0x12, 0x03, &j1, &j2), KESTRUM_OK);
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
    EXPECT_TRUE(board_outputs(0).empty());
    const std::vector<std::string> outputs = board_outputs(2);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(starts_with(outputs[0], port_report(0x12, 0x03))) << outputs[0];

    // The other vendor's device opens by no path and gets nothing of ours.
    const std::string other = board_node(1);
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(kestrum_open_path(other.c_str(), &board), KESTRUM_ERROR_NO_SUCH_BOARD);
    EXPECT_EQ(board, nullptr);
    EXPECT_TRUE(board_outputs(1).empty());
}

TEST_F(UsbApi, NoSuchBoard)
{
    uint32_t count = 7;
    ASSERT_EQ(kestrum_count_boards(&count), KESTRUM_OK);
    EXPECT_EQ(count, 0u);
    kestrum_board *board = nullptr;
    EXPECT_EQ(kestrum_open(0, &board), KESTRUM_ERROR_NO_SUCH_BOARD);
    EXPECT_EQ(board, nullptr);
    uint32_t vendor = 0, product = 0;
    char path[KESTRUM_PATH_SIZE];
    EXPECT_EQ(kestrum_describe_board(0, &vendor, &product, path, sizeof path, nullptr),
              KESTRUM_ERROR_NO_SUCH_BOARD);
    const char *paths[] = {"", "/dev/null", "/dev/hidraw99", "/no/such/file", "/dev/hidraw\xff"};
    for (const char *each : paths) {
        EXPECT_EQ(kestrum_open_path(each, &board), KESTRUM_ERROR_NO_SUCH_BOARD) << each;
        EXPECT_EQ(board, nullptr);
    }
    EXPECT_EQ(kestrum_open(0, nullptr), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_open_path(nullptr, &board), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_count_boards(nullptr), KESTRUM_ERROR_INVALID_ARGUMENT);
}

TEST_F(UsbApi, ClosedHandleAndRefusedValuesGiveErrorsNotACrash)
{
    ASSERT_TRUE(start_boards("board\n", 1));
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    uint32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(kestrum_exchange(board, 0x100, 0x0F, &a, &b), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_exchange(board, 0xFF, 0x10, &a, &b), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_exchange(board, 0xFF, 0x0F, nullptr, &b), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_read_config(board, &a, nullptr, &c), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_write_config(board, 0, 0, 0x100), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(board_outputs(0).empty()) << "a refused call reached the board";

    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
    EXPECT_EQ(board, nullptr);
    EXPECT_EQ(kestrum_close(&board), KESTRUM_ERROR_CLOSED);
    EXPECT_EQ(kestrum_exchange(board, 0xFF, 0x0F, &a, &b), KESTRUM_ERROR_CLOSED);
    EXPECT_EQ(kestrum_read_config(board, &a, &b, &c), KESTRUM_ERROR_CLOSED);
    EXPECT_EQ(kestrum_write_config(board, 0, 0, 0), KESTRUM_ERROR_CLOSED);
    EXPECT_EQ(kestrum_close(nullptr), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(board_outputs(0).empty());
}

TEST_F(UsbApi, WrongEchoReportsAreSkipped)
{
    ASSERT_TRUE(start_boards("board j1dir=0xFF j1_drive=0xFF j1_level=0xC3 bad_echo=5\n", 1));
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    for (int i = 0; i < 3; ++i) {
        uint32_t j1 = 0, j2 = 0;
        ASSERT_EQ(kestrum_exchange(board, 0xFF, 0x0F, &j1, &j2), KESTRUM_OK);
        EXPECT_EQ(j1, 0xC3u);
        EXPECT_EQ(j2, 0x0Fu) << "J2's undriven inputs with pull-ups on";
    }
    uint32_t j1_direction = 0, j2_direction = 0, pullup = 0;
    ASSERT_EQ(kestrum_read_config(board, &j1_direction, &j2_direction, &pullup), KESTRUM_OK);
    EXPECT_EQ(j1_direction, 0xFFu);
    EXPECT_EQ(j2_direction, 0x0Fu);
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
    EXPECT_EQ(board_outputs(0).size(), 4u) << "one command per call however many reports came";
}

// Written, the configuration is pending until the replug; the handle's connection is closed.
TEST_F(UsbApi, WrittenConfigurationIsReadBackAfterTheReplug)
{
    ASSERT_TRUE(start_boards("board j1dir=0xFF j2dir=0x0F pullup=0x00\n", 1));
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    ASSERT_EQ(kestrum_write_config(board, 0x0F, 0x03, 0x01), KESTRUM_OK);
    std::vector<std::string> outputs = board_outputs(0);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(starts_with(outputs[0], "00f9000100000f03")) << outputs[0];

    uint32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(kestrum_exchange(board, 0xFF, 0x0F, &a, &b), KESTRUM_ERROR_CLOSED);
    EXPECT_EQ(kestrum_read_config(board, &a, &b, &c), KESTRUM_ERROR_CLOSED);
    EXPECT_EQ(kestrum_write_config(board, 0, 0, 0), KESTRUM_ERROR_CLOSED);
    EXPECT_NE(board, nullptr) << "the handle is the caller's until it closes it";
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
    EXPECT_EQ(board_outputs(0).size(), 1u);
    const std::string state = ctl("state 0");
    EXPECT_NE(state.find("j1dir=0xFF"), std::string::npos) << state;
    EXPECT_NE(state.find("pending_j1dir=0x0F"), std::string::npos) << state;

    // Before the replug a new handle still reads the old configuration.
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    ASSERT_EQ(kestrum_read_config(board, &a, &b, &c), KESTRUM_OK);
    EXPECT_EQ(a, 0xFFu);
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);

    bool ok = false;
    ctl("replug 0", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    ASSERT_EQ(kestrum_read_config(board, &a, &b, &c), KESTRUM_OK);
    EXPECT_EQ(a, 0x0Fu);
    EXPECT_EQ(b, 0x03u);
    EXPECT_EQ(c, 0x01u);
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
}

// Unplugged between two exchanges, and during one whose reply the board holds back: the
// exchange fails with the no-answer code, writes no input, and the handle closes cleanly.
TEST_F(UsbApi, UnpluggedBoardDoesNotAnswer)
{
    ASSERT_TRUE(start_boards("board j1dir=0x0F j1_drive=0x0F j1_level=0x05\n", 1));
    for (bool mid_exchange : {false, true}) {
        SCOPED_TRACE(mid_exchange ? "unplugged during the exchange" : "unplugged before it");
        kestrum_board *board = nullptr;
        ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
        uint32_t j1 = 0, j2 = 0;
        ASSERT_EQ(kestrum_exchange(board, 0xFF, 0x0F, &j1, &j2), KESTRUM_OK);
        EXPECT_EQ(j1, 0xF5u);
        uint32_t j1_input = 0x55, j2_input = 0x55;
        int result = -1;
        std::atomic<bool> done{false};
        std::thread exchange;
        if (mid_exchange) {
            // Held back for longer than the exchange waits, so that only the unplug can end
            // the wait early; the unplug comes once the command has reached the board.
            bool ok = false;
            ctl("set 0 delay_ms=5000", &ok);
            ASSERT_TRUE(ok);
            const size_t before = board_outputs(0).size();
            exchange = std::thread([&] {
                result = kestrum_exchange(board, 0xFF, 0x0F, &j1_input, &j2_input);
                done = true;
            });
            for (int i = 0; i < 500 && board_outputs(0).size() == before; ++i)
                usleep(10 * 1000);
            EXPECT_EQ(board_outputs(0).size(), before + 1) << "the command did not reach the board";
            EXPECT_FALSE(done) << "the exchange ended before the unplug";
        }
        const auto unplugged = std::chrono::steady_clock::now();
        bool ok = false;
        ctl("unplug 0", &ok);
        EXPECT_TRUE(ok);
        if (mid_exchange) {
            exchange.join();
            printf("the exchange ended %lld ms after the unplug began\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - unplugged)
                                              .count()));
        } else {
            result = kestrum_exchange(board, 0xFF, 0x0F, &j1_input, &j2_input);
        }
        EXPECT_EQ(result, KESTRUM_ERROR_NO_ANSWER);
        EXPECT_EQ(j1_input, 0x55u) << "an input written on failure";
        EXPECT_EQ(kestrum_read_config(board, &j1, &j2, &j1), KESTRUM_ERROR_NO_ANSWER);
        EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
        EXPECT_EQ(board, nullptr);
        EXPECT_EQ(kestrum_open(0, &board), KESTRUM_ERROR_NO_SUCH_BOARD);

        // Plugged in again, it answers a new handle.
        ctl("set 0 delay_ms=0");
        ctl("plug 0", &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
        EXPECT_EQ(kestrum_exchange(board, 0xFF, 0x0F, &j1, &j2), KESTRUM_OK);
        EXPECT_EQ(j1, 0xF5u);
        EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
    }
}

// A user who may not read and write the node: the board is listed, but it opens neither by
// number nor by path, with the code that says why.
TEST_F(UsbApi, NoPermissionOnTheNode)
{
    ASSERT_TRUE(start_boards("board\n", 1));
    const std::string node = board_node(0);
    ASSERT_EQ(chmod(node.c_str(), 0600), 0) << strerror(errno);
    ASSERT_EQ(chown(node.c_str(), 0, 0), 0) << strerror(errno);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string failure;
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            failure = "could not become nobody";
        } else {
            uint32_t count = 0;
            kestrum_board *board = nullptr;
            char path[KESTRUM_PATH_SIZE];
            uint32_t vendor = 0, product = 0;
            int code = 0;
            if (kestrum_count_boards(&count) != KESTRUM_OK || count != 1)
                failure = "count " + std::to_string(count);
            else if (kestrum_describe_board(0, &vendor, &product, path, sizeof path, nullptr) !=
                     KESTRUM_OK)
                failure = "describe failed";
            else if ((code = kestrum_open(0, &board)) != KESTRUM_ERROR_NO_ACCESS)
                failure = std::string("kestrum_open: ") + kestrum_error_text(code);
            else if ((code = kestrum_open_path(path, &board)) != KESTRUM_ERROR_NO_ACCESS)
                failure = std::string("kestrum_open_path: ") + kestrum_error_text(code);
            else if (board)
                failure = "a handle was written";
        }
        if (write(report[1], failure.data(), failure.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(report[1]);
    std::string failure;
    char chunk[256];
    ssize_t count = 0;
    while ((count = read(report[0], chunk, sizeof chunk)) > 0)
        failure.append(chunk, size_t(count));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failure, "");

    // Root still may.
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
}

TEST_F(UsbApi, TwoBoardsFromTwoThreadsAtOnce)
{
    ASSERT_TRUE(start_boards("board j1dir=0xF0 j2dir=0 j1_drive=0xF0 j1_level=0x50\n"
                             "board j1dir=0xF0 j2dir=0 j1_drive=0xF0 j1_level=0xA0\n",
                             2));
    // Which board is number 0 is the kernel's order: each worker learns its levels by path.
    BoardWorker workers[2] = {{0, 0, 0, 0x05, 300, 0, ""}, {1, 0, 0, 0x0A, 300, 0, ""}};
    for (BoardWorker &worker : workers) {
        worker.index = board_path(worker.number) == board_node(0) ? 0 : 1;
        worker.j1_level = worker.index == 0 ? 0x50 : 0xA0;
    }
    ASSERT_NE(workers[0].index, workers[1].index);
    const auto start = std::chrono::steady_clock::now();
    std::thread threads[2] = {std::thread(run_worker, &workers[0]),
                              std::thread(run_worker, &workers[1])};
    for (std::thread &thread : threads)
        thread.join();
    printf("600 exchanges on two boards from two threads in %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
    for (const BoardWorker &worker : workers)
        EXPECT_EQ(worker.failures, 0) << "board " << worker.number << ": " << worker.first_failure;
    // Each board got its own thread's 300 port commands, with that thread's J2 levels.
    for (const BoardWorker &worker : workers) {
        const std::vector<std::string> outputs = board_outputs(worker.index);
        char j2_bytes[8];
        snprintf(j2_bytes, sizeof j2_bytes, "02%02x", unsigned(worker.j2_output));
        int matching = 0;
        for (const std::string &output : outputs)
            matching += output.size() >= 12 && output.compare(8, 4, j2_bytes) == 0;
        EXPECT_EQ(outputs.size(), 300u) << "board " << worker.index;
        EXPECT_EQ(matching, 300) << "board " << worker.index;
    }
}
