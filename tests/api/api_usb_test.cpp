// The C API through kestrum.h and libkestrum.so against kernel-level boards: run as root in a
// guest whose kernel has dummy_hcd (scripts/guest.sh), where the Linux board server makes each
// board a USB gadget that usbhid and hidraw serve. Only the header's functions reach the
// boards; the server's control commands set them up, unplug them and tell what they received.
#include "kestrum.h"

#include "api_checks.h"
#include "api_main_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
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

long long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - since)
                                      .count());
}

// Runs body in a child process as the user nobody, with no groups; "" when body returned ""
// and the child ended well, else body's text or how the child ended.
std::string as_nobody(const std::function<std::string()> &body)
{
    int report[2];
    if (pipe(report) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child < 0)
        return "no fork";
    if (child == 0) {
        close(report[0]);
        std::string failure;
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            failure = "could not become nobody";
        else
            failure = body();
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
    if (waitpid(child, &status, 0) != child)
        return "the child was lost";
    if (WIFSIGNALED(status))
        return failure + " (the child was killed by signal " + std::to_string(WTERMSIG(status)) +
               ")";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return failure + " (the child ended with " + std::to_string(WEXITSTATUS(status)) + ")";
    return failure;
}

// Threads that call call(thread, round) at once, from a common start, until each has made
// rounds calls or stop() is called. A call returns "" when its results were right, else what
// was wrong; the first of those is kept.
class ThreadCalls {
public:
    ThreadCalls(int threads, int rounds, std::function<std::string(int, int)> call)
        : call_(std::move(call)), rounds_(rounds), waiting_(threads)
    {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, i] { run(i); });
    }
    ~ThreadCalls() { finish(); }
    long calls() const { return calls_; }
    void stop() { stopping_ = true; }
    // Waits for the threads' end; the first wrong result, "" when there was none.
    std::string finish()
    {
        for (std::thread &thread : threads_)
            if (thread.joinable())
                thread.join();
        return first_failure_;
    }

private:
    void run(int thread)
    {
        --waiting_;
        while (waiting_ > 0)
            std::this_thread::yield();
        for (int round = 0; round < rounds_ && !stopping_; ++round) {
            const std::string failure = call_(thread, round);
            ++calls_;
            if (!failure.empty()) {
                std::lock_guard<std::mutex> hold(lock_);
                if (first_failure_.empty())
                    first_failure_ = "thread " + std::to_string(thread) + " round " +
                                     std::to_string(round) + ": " + failure;
            }
        }
    }

    std::function<std::string(int, int)> call_;
    int rounds_;
    std::atomic<int> waiting_;
    std::atomic<long> calls_{0};
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::string first_failure_;
    std::vector<std::thread> threads_;
};

std::string code_text(const char *what, int code)
{
    return std::string(what) + ": " + kestrum_error_text(code);
}

// A program of the build run as a child, its standard output on a pipe, its standard error
// in a file.
struct Program {
    pid_t pid = -1;
    int output = -1;
    std::string error_file;
};

Program start_program(const std::vector<std::string> &arguments)
{
    static int started = 0;
    Program program;
    program.error_file = "/tmp/" + session + "-program-" + std::to_string(++started) + ".err";
    int output[2];
    if (pipe(output) != 0)
        return program;
    program.pid = fork();
    if (program.pid == 0) {
        dup2(output[1], 1);
        const int error = open(program.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(error, 2);
        close(output[0]);
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(output[1]);
    program.output = output[0];
    return program;
}

// The program's next line of output, without its end; "" when none came within timeout_ms.
std::string read_output_line(const Program &program, int timeout_ms)
{
    const auto start = std::chrono::steady_clock::now();
    std::string line;
    for (;;) {
        const long long left = timeout_ms - elapsed_ms(start);
        pollfd ready = {program.output, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, int(left)) <= 0)
            return "";
        char byte = 0;
        if (read(program.output, &byte, 1) != 1)
            return "";
        if (byte == '\n')
            return line;
        line += byte;
    }
}

// Sends the program signal and waits at most timeout_ms for its end: its wait status, or -1
// when it had to be killed.
int end_program(Program &program, int signal, int timeout_ms)
{
    if (program.pid <= 0)
        return -1;
    kill(program.pid, signal);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(program.pid, &status, WNOHANG) == 0) {
        if (elapsed_ms(start) > timeout_ms) {
            kill(program.pid, SIGKILL);
            waitpid(program.pid, &status, 0);
            status = -1;
            break;
        }
        usleep(10 * 1000);
    }
    close(program.output);
    program.pid = -1;
    return status;
}

std::string error_output(const Program &program)
{
    std::string text;
    if (FILE *file = fopen(program.error_file.c_str(), "r")) {
        char chunk[512];
        size_t count = 0;
        while ((count = fread(chunk, 1, sizeof chunk, file)) > 0)
            text.append(chunk, count);
        fclose(file);
    }
    return text;
}

// Runs a command line through the shell: its output and standard error together, and its
// exit code in code.
std::string run_command(const std::string &line, int &code)
{
    FILE *pipe = popen((line + " 2>&1").c_str(), "r");
    std::string output;
    char chunk[512];
    size_t count = 0;
    while (pipe && (count = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, count);
    const int status = pipe ? pclose(pipe) : -1;
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

class UsbApi : public testing::Test {
protected:
    void TearDown() override { stop_boards(); }
};

}  // namespace

TEST_F(UsbApi, VersionAndErrorTexts)
{
    uint32_t major = 0, minor = 0, patch = 0;
    expect_the_projects_version(major, minor, patch);
    expect_every_code_has_a_text_of_its_own();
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
    std::vector<uint32_t> products;
    std::vector<std::string> paths;
    ASSERT_NO_FATAL_FAILURE(describe_the_boards(2, products, paths));
    for (uint32_t number = 0; number < 2; ++number) {
        // The server's board 0 is product 0x0120, its board 2 product 0x0121.
        const uint32_t product = products[number];
        EXPECT_TRUE(product == 0x0120 || product == 0x0121) << product;
        EXPECT_EQ(paths[number], board_node(product == 0x0121 ? 2 : 0))
            << "board number " << number;
    }
    EXPECT_NE(paths[0], paths[1]);

    // By path, board 2 is the one that gets the exchange.
    ASSERT_NO_FATAL_FAILURE(exchange_once_by_path(board_node(2), 0x12, 0x03));
    EXPECT_TRUE(board_outputs(0).empty());
    const std::vector<std::string> outputs = board_outputs(2);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(starts_with(outputs[0], port_report(0x12, 0x03))) << outputs[0];

    // The other vendor's device opens by no path and gets nothing of ours.
    const std::string other = board_node(1);
    ASSERT_FALSE(other.empty());
    kestrum_board *board = nullptr;
    EXPECT_EQ(kestrum_open_path(other.c_str(), &board), KESTRUM_ERROR_NO_SUCH_BOARD);
    EXPECT_EQ(board, nullptr);
    EXPECT_TRUE(board_outputs(1).empty());
}

TEST_F(UsbApi, NoSuchBoard)
{
    expect_no_board({"", "/dev/null", "/dev/hidraw99", "/no/such/file", "/dev/hidraw\xff"});
}

TEST_F(UsbApi, ClosedHandleAndRefusedValuesGiveErrorsNotACrash)
{
    ASSERT_TRUE(start_boards("board\n", 1));
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    expect_refused_values(board);
    EXPECT_TRUE(board_outputs(0).empty()) << "a refused call reached the board";
    expect_closed_handle_errors(board);
    EXPECT_TRUE(board_outputs(0).empty());
}

TEST_F(UsbApi, WrongEchoReportsAreSkipped)
{
    ASSERT_TRUE(start_boards("board j1dir=0xFF j1_drive=0xFF j1_level=0xC3 bad_echo=5\n", 1));
    ASSERT_NO_FATAL_FAILURE(expect_wrong_echo_reports_skipped());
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

    expect_closed_by_the_write(board);
    EXPECT_EQ(board_outputs(0).size(), 1u);
    const std::string state = ctl("state 0");
    EXPECT_NE(state.find("j1dir=0xFF"), std::string::npos) << state;
    EXPECT_NE(state.find("pending_j1dir=0x0F"), std::string::npos) << state;

    // Before the replug a new handle still reads the old configuration.
    expect_configuration(0xFF, 0x0F, 0x00);

    bool ok = false;
    ctl("replug 0", &ok);
    ASSERT_TRUE(ok);
    expect_configuration(0x0F, 0x03, 0x01);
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
    const std::string failure = as_nobody([&]() -> std::string {
        uint32_t count = 0;
        kestrum_board *board = nullptr;
        char path[KESTRUM_PATH_SIZE];
        uint32_t vendor = 0, product = 0;
        int code = 0;
        if (kestrum_count_boards(&count) != KESTRUM_OK || count != 1)
            return "count " + std::to_string(count);
        if (kestrum_describe_board(0, &vendor, &product, path, sizeof path, nullptr) != KESTRUM_OK)
            return "describe failed";
        if ((code = kestrum_open(0, &board)) != KESTRUM_ERROR_NO_ACCESS)
            return code_text("kestrum_open", code);
        if ((code = kestrum_open_path(path, &board)) != KESTRUM_ERROR_NO_ACCESS)
            return code_text("kestrum_open_path", code);
        if (board)
            return "a handle was written";
        return "";
    });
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
    // J1's high nibble is driven, every other line an output.
    BoardWorker workers[2] = {{0, 0xF0, 0, 0x05, 300, 0, ""}, {1, 0xF0, 0, 0x0A, 300, 0, ""}};
    int indexes[2];   // the server's board of each worker
    for (int i = 0; i < 2; ++i) {
        indexes[i] = board_path(workers[i].number) == board_node(0) ? 0 : 1;
        workers[i].j1_level = indexes[i] == 0 ? 0x50 : 0xA0;
    }
    ASSERT_NE(indexes[0], indexes[1]);
    const auto start = std::chrono::steady_clock::now();
    std::thread threads[2] = {std::thread(run_board_worker, std::ref(workers[0])),
                              std::thread(run_board_worker, std::ref(workers[1]))};
    for (std::thread &thread : threads)
        thread.join();
    printf("600 exchanges on two boards from two threads in %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
    for (const BoardWorker &worker : workers)
        EXPECT_EQ(worker.failures, 0) << "board " << worker.number << ": " << worker.first_failure;
    // Each board got its own thread's 300 port commands, with that thread's J2 levels.
    for (int i = 0; i < 2; ++i) {
        const std::vector<std::string> outputs = board_outputs(indexes[i]);
        char j2_bytes[8];
        snprintf(j2_bytes, sizeof j2_bytes, "02%02x", unsigned(workers[i].j2_output));
        int matching = 0;
        for (const std::string &output : outputs)
            matching += output.size() >= 12 && output.compare(8, 4, j2_bytes) == 0;
        EXPECT_EQ(outputs.size(), 300u) << "board " << indexes[i];
        EXPECT_EQ(matching, 300) << "board " << indexes[i];
    }
}

// Threads of a user who may not open the board list it, describe it and try to open it, all at
// once: each call gives what it gives alone.
TEST_F(UsbApi, ThreadsOfAUserWhoMayNotOpenTheBoard)
{
    ASSERT_TRUE(start_boards("board\n", 1));
    const std::string node = board_node(0);
    ASSERT_EQ(chmod(node.c_str(), 0600), 0) << strerror(errno);
    ASSERT_EQ(chown(node.c_str(), 0, 0), 0) << strerror(errno);
    const std::string failure = as_nobody([&] {
        ThreadCalls calls(4, 30, [&](int thread, int round) -> std::string {
            uint32_t count = 0, vendor = 0, product = 0;
            char path[KESTRUM_PATH_SIZE] = "";
            kestrum_board *board = nullptr;
            kestrum_board_list *list = nullptr;
            int code = KESTRUM_OK;
            switch ((thread + round) % 5) {
            case 0:
                if ((code = kestrum_count_boards(&count)) != KESTRUM_OK || count != 1)
                    return code_text("kestrum_count_boards", code) + ", count " +
                           std::to_string(count);
                return "";
            case 1:
                if ((code = kestrum_describe_board(0, &vendor, &product, path, sizeof path,
                                                   nullptr)) != KESTRUM_OK)
                    return code_text("kestrum_describe_board", code);
                return path == node ? "" : "described " + std::string(path);
            case 2:
                if ((code = kestrum_list_boards(&list, &count)) != KESTRUM_OK || count != 1)
                    return code_text("kestrum_list_boards", code) + ", count " +
                           std::to_string(count);
                code = kestrum_describe_listed(list, 0, &vendor, &product, path, sizeof path,
                                               nullptr);
                kestrum_free_list(&list);
                return code == KESTRUM_OK && path == node
                           ? ""
                           : code_text("kestrum_describe_listed", code) + " " + path;
            case 3:
                code = kestrum_open(0, &board);
                break;
            default:
                code = kestrum_open_path(node.c_str(), &board);
            }
            if (board)
                kestrum_close(&board);
            return code == KESTRUM_ERROR_NO_ACCESS ? "" : code_text("an open", code);
        });
        return calls.finish();
    });
    EXPECT_EQ(failure, "");
}

// Threads list, open and exchange with two boards while one of them is unplugged: every call
// gives one of the results a moment of the unplug can give, and each reply is its board's.
TEST_F(UsbApi, ThreadsWhileOneBoardIsUnplugged)
{
    ASSERT_TRUE(start_boards("board j1dir=0xF0 j2dir=0 j1_drive=0xF0 j1_level=0x50\n"
                             "board j1dir=0xF0 j2dir=0 j1_drive=0xF0 j1_level=0xA0\n",
                             2));
    const std::string nodes[2] = {board_node(0), board_node(1)};
    const uint32_t levels[2] = {0x50, 0xA0};
    std::atomic<int> counted[3] = {{0}, {0}, {0}};
    // One exchange on an opened handle: the reply is the board's at that path, or none once
    // the board is unplugged.
    auto exchange_on = [&](kestrum_board *board, int index, uint32_t j1_output) -> std::string {
        uint32_t j1 = 0, j2 = 0;
        const int code = kestrum_exchange(board, j1_output, 0x05, &j1, &j2);
        if (code == KESTRUM_ERROR_NO_ANSWER && index != 0)
            return "";
        if (code != KESTRUM_OK)
            return code_text("kestrum_exchange", code);
        const bool from_board = index >= 0 ? j1 == (levels[index] | (j1_output & 0x0F))
                                           : j1 == (levels[0] | (j1_output & 0x0F)) ||
                                                 j1 == (levels[1] | (j1_output & 0x0F));
        return from_board && j2 == 0x05 ? "" : "a reply of " + std::to_string(j1);
    };
    ThreadCalls calls(4, 400, [&](int thread, int round) -> std::string {
        uint32_t count = 0, vendor = 0, product = 0;
        char path[KESTRUM_PATH_SIZE] = "";
        kestrum_board *board = nullptr;
        kestrum_board_list *list = nullptr;
        int code = KESTRUM_OK;
        std::string failure;
        switch ((thread + round) % 4) {
        case 0:
            if ((code = kestrum_count_boards(&count)) != KESTRUM_OK || count < 1 || count > 2)
                return code_text("kestrum_count_boards", code) + ", count " +
                       std::to_string(count);
            ++counted[count];
            return "";
        case 1:
            if ((code = kestrum_list_boards(&list, &count)) != KESTRUM_OK || count < 1 ||
                count > 2)
                return code_text("kestrum_list_boards", code) + ", count " +
                       std::to_string(count);
            for (uint32_t i = 0; i < count && failure.empty(); ++i) {
                code = kestrum_describe_listed(list, i, &vendor, &product, path, sizeof path,
                                               nullptr);
                if (code != KESTRUM_OK || (path != nodes[0] && path != nodes[1]))
                    failure = code_text("kestrum_describe_listed", code) + " " + path;
            }
            kestrum_free_list(&list);
            return failure;
        case 2:
            // By number: either board, or none that opens.
            code = kestrum_open(uint32_t(round % 2), &board);
            if (code == KESTRUM_OK)
                failure = exchange_on(board, -1, uint32_t(round) & 0xFF);
            else if (code != KESTRUM_ERROR_IN_USE && code != KESTRUM_ERROR_NO_SUCH_BOARD &&
                     code != KESTRUM_ERROR_OPEN_FAILED)
                failure = code_text("kestrum_open", code);
            break;
        default: {
            const int index = round % 2;
            code = kestrum_open_path(nodes[index].c_str(), &board);
            if (code == KESTRUM_OK)
                failure = exchange_on(board, index, uint32_t(round) & 0xFF);
            else if (code != KESTRUM_ERROR_IN_USE &&
                     !(index == 1 && code == KESTRUM_ERROR_NO_SUCH_BOARD))
                failure = code_text("kestrum_open_path", code);
        }
        }
        if (board && kestrum_close(&board) != KESTRUM_OK)
            failure += " and the close failed";
        return failure;
    });
    const auto start = std::chrono::steady_clock::now();
    while (calls.calls() < 40 && elapsed_ms(start) < 20000)
        usleep(10 * 1000);
    bool ok = false;
    ctl("unplug 1", &ok);
    EXPECT_TRUE(ok);
    const long unplugged_at = calls.calls();
    while (calls.calls() < unplugged_at + 40 && elapsed_ms(start) < 30000)
        usleep(10 * 1000);
    calls.stop();
    EXPECT_EQ(calls.finish(), "");
    printf("%ld calls from four threads in %lld ms, the unplug after %ld\n", calls.calls(),
           elapsed_ms(start), unplugged_at);
    EXPECT_GT(counted[2], 0) << "no count saw both boards";
    EXPECT_GT(counted[1], 0) << "no count saw the unplug";

    // The board that stayed answers as before, the other one once it is plugged in again.
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open_path(nodes[0].c_str(), &board), KESTRUM_OK);
    EXPECT_EQ(exchange_on(board, 0, 0x07), "");
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
    ctl("plug 1", &ok);
    ASSERT_TRUE(ok);
    const std::string replugged = board_node(1);
    ASSERT_EQ(kestrum_open_path(replugged.c_str(), &board), KESTRUM_OK);
    EXPECT_EQ(exchange_on(board, 1, 0x09), "");
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
}

namespace {

enum BoardCall { PORT_IO, READ_CONFIG, WRITE_CONFIG };

const char *call_name(BoardCall call)
{
    return call == PORT_IO ? "port I/O" : call == READ_CONFIG ? "read configuration"
                                                              : "write configuration";
}

// The board of the late-reply cases: J1's lines 0-3 and J2's 0-1 undriven inputs with
// pull-ups on, the others outputs that read back.
const char LATE_BOARD[] = "board j1dir=0x0F j2dir=0x03 pullup=0x00\n";

// Makes call on board; for port I/O with outputs j1 and j2. "" when it gave what the late
// board gives, else what it gave; its code in code.
std::string make_call(kestrum_board *board, BoardCall call, uint32_t j1, uint32_t j2, int &code)
{
    uint32_t a = 0, b = 0, c = 0;
    char got[64];
    switch (call) {
    case PORT_IO:
        code = kestrum_exchange(board, j1, j2, &a, &b);
        if (code == KESTRUM_OK && (a != (0x0F | (j1 & 0xF0)) || b != (0x03 | (j2 & 0x0C)))) {
            snprintf(got, sizeof got, "inputs 0x%02x 0x%02x", unsigned(a), unsigned(b));
            return got;
        }
        break;
    case READ_CONFIG:
        code = kestrum_read_config(board, &a, &b, &c);
        if (code == KESTRUM_OK && (a != 0x0F || b != 0x03 || c != 0x00)) {
            snprintf(got, sizeof got, "configuration 0x%02x 0x%02x 0x%02x", unsigned(a),
                     unsigned(b), unsigned(c));
            return got;
        }
        break;
    case WRITE_CONFIG:
        code = kestrum_write_config(board, 0x33, 0x05, 0x01);
        break;
    }
    return "";
}

}  // namespace

// A board answers one command after the exchange gave up on it (delay_ms=1500 against the
// one-second bound): the next command, made once that late reply is waiting, gets its own
// reply and its own values. Every kind of command, late and next. A reader of the node's own
// (hidraw gives every reader each report) tells when the late reply has come.
TEST_F(UsbApi, AReplyAfterTheBoundIsNotTakenByTheNextCommand)
{
    ASSERT_TRUE(start_boards(LATE_BOARD, 1));
    const int watcher = open(board_node(0).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watcher, 0) << strerror(errno);
    uint8_t report[64];
    const struct {
        BoardCall late, next;
    } cases[] = {{PORT_IO, PORT_IO}, {READ_CONFIG, PORT_IO}, {PORT_IO, READ_CONFIG},
                 {WRITE_CONFIG, READ_CONFIG}};
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    std::string codes;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const auto &each = cases[i];
        SCOPED_TRACE(std::string(call_name(each.late)) + " late, then " + call_name(each.next));
        bool ok = false;
        ctl("set 0 delay_ms=1500", &ok);
        ASSERT_TRUE(ok);
        while (read(watcher, report, sizeof report) > 0) {   // the replies seen before
        }
        const auto sent = std::chrono::steady_clock::now();
        int code = -1;
        make_call(board, each.late, uint32_t(0x10 + 0x20 * i), 0x04, code);
        const long long waited = elapsed_ms(sent);
        EXPECT_EQ(code, KESTRUM_ERROR_NO_ANSWER) << kestrum_error_text(code);
        EXPECT_GE(waited, 900) << "it did not wait for the reply";
        ctl("set 0 delay_ms=0", &ok);
        ASSERT_TRUE(ok);
        if (each.late == WRITE_CONFIG) {
            // The write closed the handle's connection: a new handle meets the late reply.
            EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
            ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
        }
        pollfd late = {watcher, POLLIN, 0};
        EXPECT_EQ(poll(&late, 1, 3000), 1) << "the late reply did not come";
        const std::string wrong =
            make_call(board, each.next, uint32_t(0x80 + 0x20 * i) & 0xFF, 0x08, code);
        EXPECT_EQ(code, KESTRUM_OK) << kestrum_error_text(code);
        EXPECT_EQ(wrong, "") << "the next command took the late reply";
        codes += std::string(each.late == PORT_IO ? "20" : each.late == READ_CONFIG ? "f8" : "f9") +
                 (each.next == PORT_IO ? "20" : "f8");
    }
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
    close(watcher);
    std::string received;
    for (const std::string &output : board_outputs(0))
        received += output.substr(2, 2);
    EXPECT_EQ(received, codes) << "the board got each command once, in order";
}

namespace {

std::atomic<int> alarms{0};
std::atomic<int> child_ends{0};

void count_alarm(int)
{
    ++alarms;
}

void count_child_end(int)
{
    ++child_ends;
}

}  // namespace

// Signals that break into the wait for a reply: SIGALRM every 20 ms and SIGCHLD from children
// that end, both with handlers installed without SA_RESTART, while a board answers after
// 300 ms. Every exchange ends with its reply.
TEST_F(UsbApi, SignalsDuringTheWaitDoNotFailTheExchange)
{
    ASSERT_TRUE(start_boards("board j1dir=0x0F j2dir=0x03 pullup=0x00 delay_ms=300\n", 1));
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    struct sigaction counting = {}, old_alarm = {}, old_child = {};
    counting.sa_handler = count_alarm;
    sigaction(SIGALRM, &counting, &old_alarm);
    counting.sa_handler = count_child_end;
    sigaction(SIGCHLD, &counting, &old_child);
    alarms = 0;
    child_ends = 0;
    // The thread that starts the children blocks both signals: they come to this thread, the
    // one in the exchange.
    std::atomic<bool> stopping{false};
    std::thread forking([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGALRM);
        sigaddset(&blocked, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        while (!stopping) {
            const pid_t child = fork();
            if (child == 0)
                _exit(0);
            if (child > 0)
                waitpid(child, nullptr, 0);
            usleep(25 * 1000);
        }
    });
    const itimerval every_20_ms = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every_20_ms, nullptr);
    std::string failures;
    for (int i = 0; i < 6; ++i) {
        int code = -1;
        const std::string wrong =
            make_call(board, i == 3 ? READ_CONFIG : PORT_IO, uint32_t(0x30 * i) & 0xF0,
                      uint32_t(4 * i) & 0x0C, code);
        if (code != KESTRUM_OK || !wrong.empty())
            failures += "call " + std::to_string(i) + ": " + kestrum_error_text(code) + " " +
                        wrong + "; ";
    }
    const itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    stopping = true;
    forking.join();
    sigaction(SIGALRM, &old_alarm, nullptr);
    sigaction(SIGCHLD, &old_child, nullptr);
    EXPECT_EQ(failures, "");
    printf("%d SIGALRM and %d SIGCHLD during six calls\n", int(alarms), int(child_ends));
    EXPECT_GE(alarms, 50) << "the signals did not come";
    EXPECT_GE(child_ends, 10) << "the children's ends did not come";
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
    EXPECT_EQ(board_outputs(0).size(), 6u);
}

namespace {

// tests/usb/uhid_board: a board that answers its first `answers` commands, then sends only
// wrong-echo reports, every 5 ms. Its hidraw node in node, "" when it did not come.
Program start_uhid_board(int answers, std::string &node)
{
    static const bool loaded = system("modprobe uhid 2>/dev/null || busybox modprobe uhid") == 0;
    EXPECT_TRUE(loaded) << "the uhid module";
    Program device =
        start_program({KESTRUM_UHID_BOARD, "--answers", std::to_string(answers), "--stray-ms", "5"});
    node = read_output_line(device, 10000);
    return device;
}

}  // namespace

// A device that keeps sending input reports with a wrong echo and never the reply: each
// exchange ends within its bound as a whole, however many reports come meanwhile.
TEST_F(UsbApi, WrongEchoReportsWithoutEndDoNotHoldTheExchange)
{
    std::string node;
    Program device = start_uhid_board(1, node);
    ASSERT_FALSE(node.empty()) << error_output(device);
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open_path(node.c_str(), &board), KESTRUM_OK);
    uint32_t j1 = 0, j2 = 0;
    ASSERT_EQ(kestrum_exchange(board, 0xA5, 0x03, &j1, &j2), KESTRUM_OK) << "the first is answered";
    EXPECT_EQ(j1, 0xA5u);
    EXPECT_EQ(j2, 0x03u);
    const auto start = std::chrono::steady_clock::now();
    for (BoardCall call : {PORT_IO, READ_CONFIG}) {
        SCOPED_TRACE(call_name(call));
        std::atomic<bool> done{false};
        int code = -1;
        const auto sent = std::chrono::steady_clock::now();
        std::thread calling([&] {
            make_call(board, call, 0xFF, 0x0F, code);
            done = true;
        });
        while (!done && elapsed_ms(sent) < 8000)
            usleep(10 * 1000);
        const long long waited = elapsed_ms(sent);
        if (!done)
            end_program(device, SIGTERM, 5000);   // the device's removal fails the read
        calling.join();
        EXPECT_TRUE(done.load() && waited < 4000) << "the call ended after " << waited << " ms";
        EXPECT_EQ(code, KESTRUM_ERROR_NO_ANSWER) << kestrum_error_text(code);
        printf("%s ended with \"%s\" after %lld ms\n", call_name(call), kestrum_error_text(code),
               waited);
        if (device.pid < 0)
            break;
    }
    const long long straying_ms = elapsed_ms(start);
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
    end_program(device, SIGTERM, 5000);
    const std::string told = error_output(device);
    long outputs = 0, strays = 0;
    ASSERT_EQ(sscanf(told.c_str(), "uhid_board: %ld output reports received, %ld", &outputs,
                     &strays),
              2)
        << told;
    EXPECT_EQ(outputs, 3);
    EXPECT_GE(strays, straying_ms / 5 / 2) << "the wrong-echo reports did not keep coming";
}

// A board is for one program at a time: a second handle on it, kestrum-cli beside a handle,
// a handle beside kestrum-cli watch, each refused without a command reaching the board; once
// the holder closes it, it opens again.
TEST_F(UsbApi, OneProgramPerBoard)
{
    ASSERT_TRUE(start_boards("board j1dir=0x00 j2dir=0x00\n", 1));
    const std::string node = board_node(0);
    kestrum_board *first = nullptr, *second = nullptr;
    ASSERT_EQ(kestrum_open(0, &first), KESTRUM_OK);
    EXPECT_EQ(kestrum_open(0, &second), KESTRUM_ERROR_IN_USE);
    EXPECT_EQ(kestrum_open_path(node.c_str(), &second), KESTRUM_ERROR_IN_USE);
    EXPECT_EQ(second, nullptr);
    uint32_t j1 = 0, j2 = 0;
    EXPECT_EQ(kestrum_exchange(first, 0x12, 0x03, &j1, &j2), KESTRUM_OK);
    EXPECT_EQ(j1, 0x12u);

    int code = -1;
    const std::string cli = std::string(KESTRUM_CLI) + " io --board 0 --j1 0x5A --j2 0x0A";
    EXPECT_EQ(run_command(cli, code), "kestrum-cli: board 0 is in use by another program\n");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(kestrum_close(&first), KESTRUM_OK);
    ASSERT_EQ(kestrum_open_path(node.c_str(), &second), KESTRUM_OK) << "closed, it opens again";
    EXPECT_EQ(kestrum_close(&second), KESTRUM_OK);

    Program watch = start_program({KESTRUM_CLI, "watch", "--board", "0", "--j1", "0x3C",
                                   "--j2", "0x05", "--interval", "20"});
    const std::string line = read_output_line(watch, 10000);
    EXPECT_NE(line.find("J1 input: 0x3c"), std::string::npos) << line << error_output(watch);
    EXPECT_EQ(kestrum_open(0, &second), KESTRUM_ERROR_IN_USE);
    EXPECT_EQ(kestrum_open_path(node.c_str(), &second), KESTRUM_ERROR_IN_USE);
    const int status = end_program(watch, SIGINT, 5000);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << " " << error_output(watch);
    ASSERT_EQ(kestrum_open(0, &second), KESTRUM_OK);
    EXPECT_EQ(kestrum_exchange(second, 0x21, 0x04, &j1, &j2), KESTRUM_OK);
    EXPECT_EQ(j1, 0x21u);
    EXPECT_EQ(kestrum_close(&second), KESTRUM_OK);

    // What reached the board: the handles' commands and watch's, none of the refused io.
    int others = 0;
    for (const std::string &output : board_outputs(0)) {
        EXPECT_FALSE(starts_with(output, port_report(0x5A, 0x0A))) << "io reached the board";
        others += !starts_with(output, port_report(0x3C, 0x05));
    }
    EXPECT_EQ(others, 2);
}

// A path that leads to a device by a link of its own, as a udev rule's SYMLINK makes: the IDs
// and report lengths are those of the device the link leads to. The board's reports are 129
// bytes, which it answers only at that length.
TEST_F(UsbApi, OpenByPathChecksTheDeviceItOpened)
{
    ASSERT_TRUE(start_boards("board inlen=129 outlen=129 j1dir=0x00 j2dir=0x00\n"
                             "board vid=0x046D pid=0xC077\n",
                             2));
    const std::string to_board = "/tmp/" + session + "-board", to_other = "/tmp/" + session + "-other";
    ASSERT_EQ(symlink(board_node(0).c_str(), to_board.c_str()), 0) << strerror(errno);
    ASSERT_EQ(symlink(board_node(1).c_str(), to_other.c_str()), 0) << strerror(errno);
    kestrum_board *board = nullptr;
    EXPECT_EQ(kestrum_open_path(to_board.c_str(), &board), KESTRUM_OK);
    uint32_t j1 = 0, j2 = 0;
    EXPECT_EQ(kestrum_exchange(board, 0x3C, 0x05, &j1, &j2), KESTRUM_OK);
    EXPECT_EQ(j1, 0x3Cu);
    EXPECT_EQ(j2, 0x05u);
    kestrum_close(&board);
    const std::vector<std::string> outputs = board_outputs(0);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].size(), 2u * 129) << "the report is the device's length";

    EXPECT_EQ(kestrum_open_path(to_other.c_str(), &board), KESTRUM_ERROR_NO_SUCH_BOARD);
    EXPECT_EQ(board, nullptr);
    EXPECT_TRUE(board_outputs(1).empty());
    unlink(to_board.c_str());
    unlink(to_other.c_str());
}
