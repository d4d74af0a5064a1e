// kestrumd's board table against boards of the simulated board's socket way in, through the
// libkestrum of tests/simlink: an owner's polling allocates nothing, a set reaches the board at
// once and not at the next tick, lines configured as inputs are refused, a board that goes (an
// unplug, or no answer) is told gone and taken again under its name when it is back, and one
// that another program holds is taken once it is free; a set's ticket is done once an exchange
// has sent it, and a configuration written closes the board until the next scan.
#include "board_table.h"

#include "kestrum.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Every heap allocation of the process is counted while counting is set.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void *malloc(size_t size)
{
    if (counting)
        ++allocations;
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size)
{
    if (counting)
        ++allocations;
    return __libc_calloc(count, size);
}
extern "C" void *realloc(void *block, size_t size)
{
    if (counting)
        ++allocations;
    return __libc_realloc(block, size);
}

namespace {

using Clock = std::chrono::steady_clock;

// What the listener has been told, for the test to wait on.
struct Told {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;   // "NAME online", "NAME gone", "NAME outputs J1 0xXX"
};
Told told;

void listen(BoardSlot &slot, const BoardState &state, const BoardChange &change)
{
    if (change.safe) {
        std::lock_guard<std::mutex> hold(told.lock);
        told.events.push_back(board_name(slot) + " safe " + safe_cause_word(state.safe));
        told.changed.notify_all();
    }
    if (!change.presence && !(change.inputs[0] | change.inputs[1] | change.outputs[0] |
                              change.outputs[1]))
        return;   // a set sent that changed nothing
    char event[128];
    if (change.presence)
        snprintf(event, sizeof event, "%s %s", board_name(slot).c_str(),
                 state.present ? "online" : "gone");
    else if (change.outputs[0] | change.outputs[1])
        snprintf(event, sizeof event, "%s outputs 0x%02x 0x%02x", board_name(slot).c_str(),
                 state.sent[0], state.sent[1]);
    else
        snprintf(event, sizeof event, "%s inputs 0x%02x 0x%02x", board_name(slot).c_str(),
                 state.input[0], state.input[1]);
    std::lock_guard<std::mutex> hold(told.lock);
    told.events.push_back(event);
    told.changed.notify_all();
}

// Waits up to timeout_ms for the listener to have been told event; the time it took, or -1.
long wait_told(const std::string &event, int timeout_ms = 5000)
{
    const Clock::time_point start = Clock::now();
    std::unique_lock<std::mutex> hold(told.lock);
    const bool seen = told.changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
        for (const std::string &each : told.events)
            if (each == event)
                return true;
        return false;
    });
    return seen ? long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                           .count())
                : -1;
}

void forget_told()
{
    std::lock_guard<std::mutex> hold(told.lock);
    told.events.clear();
}

std::string run(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char chunk[4096];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, count);
    pclose(pipe);
    return output;
}

class BoardTable : public testing::Test {
protected:
    std::string session;

    // Starts a board server of the test's own with the boards of config, which the library
    // reaches through KESTRUM_SIM.
    void serve(const std::string &config)
    {
        session = "table-" + std::to_string(getpid());
        const std::string file = "/tmp/" + session + ".conf";
        FILE *written = fopen(file.c_str(), "w");
        ASSERT_NE(written, nullptr);
        fputs(config.c_str(), written);
        fclose(written);
        setenv("KESTRUM_SIM", session.c_str(), 1);
        const std::string start = std::string(KESTRUM_SIMBOARD) + " serve " + session +
                                  " --sockets --config " + file + " --parent " +
                                  std::to_string(getpid()) + " &";
        ASSERT_EQ(system(start.c_str()), 0);
        for (int i = 0; i < 200 && ctl("list").empty(); ++i)
            usleep(20000);
        ASSERT_FALSE(ctl("list").empty()) << "the board server did not come up";
    }

    std::string ctl(const std::string &command)
    {
        return run(std::string(KESTRUM_SIMBOARD) + " ctl " + session + " " + command +
                   " 2>/dev/null");
    }

    // The port commands of board index as the record has them, "J1 J2" in hex.
    std::vector<std::string> port_commands(int index)
    {
        std::vector<std::string> commands;
        const std::string record = ctl("record " + std::to_string(index));
        size_t at = 0;
        while ((at = record.find(" out 0020", at)) != std::string::npos) {
            commands.push_back(record.substr(at + 11, 2) + " " + record.substr(at + 15, 2));
            at += 9;
        }
        return commands;
    }

    // Each port command of board index with the record's time of it in microseconds.
    std::vector<std::pair<long long, std::string>> timed_commands(int index)
    {
        std::vector<std::pair<long long, std::string>> commands;
        const std::string record = ctl("record " + std::to_string(index));
        size_t line = 0;
        while (line < record.size()) {
            const size_t end = record.find('\n', line);
            const std::string text = record.substr(line, end - line);
            const size_t at = text.find(" out 0020");
            if (at != std::string::npos)
                commands.emplace_back(atoll(text.c_str()),
                                      text.substr(at + 11, 2) + " " + text.substr(at + 15, 2));
            line = end == std::string::npos ? record.size() : end + 1;
        }
        return commands;
    }

    void own(const std::vector<std::string> &names, uint32_t interval_ms)
    {
        {
            std::lock_guard<std::mutex> hold(told.lock);
            told.events.clear();
        }
        start_board_table(interval_ms, false, listen);
        set_owned_boards(names.data(), names.size(), false, nullptr);
        scan_boards();
    }

    void TearDown() override
    {
        stop_board_table();
        ctl("quit");
    }
};

TEST_F(BoardTable, PollingAllocatesNothing)
{
    serve("board serial=0001 j1dir=0xF0 j1_drive=0xF0 j1_level=0x30\n");
    own({"0001"}, 1);
    ASSERT_GE(wait_told("0001 online"), 0);
    const uint64_t before = [] {
        uint64_t exchanges = 0;
        for_each_board([](BoardSlot &, const BoardState &state, void *count) {
            *static_cast<uint64_t *>(count) = state.exchanges;
        }, &exchanges);
        return exchanges;
    }();
    allocations = 0;
    counting = true;
    // Pulses under way too: their ends are the owner's own wake-ups.
    const std::string name = "0001";
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(board_pulse(name, 0, i % 4, 20), SET_DONE);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    counting = false;
    uint64_t after = 0;
    for_each_board([](BoardSlot &, const BoardState &state, void *count) {
        *static_cast<uint64_t *>(count) = state.exchanges;
    }, &after);
    EXPECT_GT(after - before, 50u) << "the owner did not poll";
    EXPECT_EQ(allocations.load(), 0) << "in " << (after - before) << " exchanges";
}

// With ticks a minute apart, a set goes out at once: the board gets it and no tick between.
TEST_F(BoardTable, ASetIsSentAtOnce)
{
    serve("board serial=0001 j1dir=0x00 j2dir=0x00\n");
    own({"0001"}, 60000);
    ASSERT_GE(wait_told("0001 online"), 0);
    EXPECT_EQ(port_commands(0), (std::vector<std::string>{"ff 0f"})) << "the levels at connect";
    EXPECT_EQ(board_set_levels("0001", 0, 0x05, 0x01, true), SET_DONE);
    EXPECT_GE(wait_told("0001 outputs 0xfb 0x0f"), 0);
    EXPECT_EQ(board_set_levels("0001", 1, 0xFF, 0x03, false), SET_DONE);
    EXPECT_GE(wait_told("0001 outputs 0xfb 0x03"), 0);
    EXPECT_EQ(port_commands(0), (std::vector<std::string>{"ff 0f", "fb 0f", "fb 03"}));
}

// The first scan returns once each board it found has been tried: a slow one is there by
// then, one that answers past the exchange's bound has failed and is absent.
TEST_F(BoardTable, TheFirstScanWaitsUntilEachBoardFoundIsTried)
{
    serve("board serial=0001 delay_ms=300\nboard serial=0002 delay_ms=3000\n");
    start_board_table(50, false, listen);
    const std::vector<std::string> names = {"0001", "0002", "0009"};
    set_owned_boards(names.data(), names.size(), false, nullptr);
    EXPECT_TRUE(take_boards_found(30000));
    BoardState state;
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_TRUE(state.present);
    ASSERT_TRUE(board_state_named("0002", state));
    EXPECT_FALSE(state.present);
}

// Its wait is bounded: a board still being taken then is served once it answers.
TEST_F(BoardTable, TheFirstScansWaitIsBounded)
{
    serve("board serial=0001 delay_ms=500\n");
    start_board_table(50, false, listen);
    const std::vector<std::string> names = {"0001"};
    set_owned_boards(names.data(), names.size(), false, nullptr);
    EXPECT_FALSE(take_boards_found(1));
    EXPECT_GE(wait_told("0001 online"), 0);
}

TEST_F(BoardTable, ALineConfiguredAsAnInputIsRefused)
{
    serve("board serial=0001 j1dir=0xF0 j2dir=0x01\n");
    own({"0001"}, 50);
    EXPECT_EQ(board_set_levels("0002", 0, 0x01, 0, true), SET_NO_BOARD);
    ASSERT_GE(wait_told("0001 online"), 0);
    EXPECT_EQ(board_set_levels("0001", 0, 0x10, 0, true), SET_INPUT_LINE);
    EXPECT_EQ(board_set_levels("0001", 1, 0x01, 0, true), SET_INPUT_LINE);
    EXPECT_EQ(board_set_levels("0001", 1, 0x02, 0, true), SET_DONE);
    EXPECT_GE(wait_told("0001 outputs 0xff 0x0d"), 0);
    // A port's byte is taken whole; the board ignores the input lines' bits.
    EXPECT_EQ(board_set_levels("0001", 0, 0xFF, 0x00, false), SET_DONE);
    EXPECT_GE(wait_told("0001 outputs 0x00 0x0d"), 0);
}

// Gone by an unplug, and by a board that stops answering; back under the same name, with the
// levels it was last told.
TEST_F(BoardTable, ABoardThatGoesIsTakenAgainWhenItIsBack)
{
    serve("board serial=0001\nboard serial=\n");
    own({"0001", "usb-sim01"}, 20);
    ASSERT_GE(wait_told("0001 online"), 0);
    ASSERT_GE(wait_told("usb-sim01 online"), 0);
    ctl("unplug 1");
    EXPECT_GE(wait_told("usb-sim01 gone"), 0);
    EXPECT_EQ(board_set_levels("usb-sim01", 0, 0xFF, 0x42, false), SET_DONE) << "kept while away";
    scan_boards();
    const size_t before = port_commands(1).size();
    ctl("plug 1");
    scan_boards();
    EXPECT_GE(wait_told("usb-sim01 online"), 0);
    // Online is told once the board is open again; its first port exchange may come a moment
    // after. It carries the levels kept.
    std::vector<std::string> commands = port_commands(1);
    for (int i = 0; i < 100 && commands.size() <= before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        commands = port_commands(1);
    }
    ASSERT_GT(commands.size(), before);
    EXPECT_EQ(commands[before], "42 0f");

    ctl("set 0 delay_ms=3000");
    EXPECT_GE(wait_told("0001 gone", 5000), 0) << "no answer in the exchange's bound";
    {
        std::lock_guard<std::mutex> hold(told.lock);
        told.events.clear();
    }
    ctl("set 0 delay_ms=0");
    // The reply it gave too late may still come; the next connect's exchanges are its own.
    for (int i = 0; i < 100 && wait_told("0001 online", 100) < 0; ++i)
        scan_boards();
    EXPECT_GE(wait_told("0001 online", 100), 0);
}

TEST_F(BoardTable, ABoardInUseIsTakenOnceItIsFree)
{
    serve("board serial=0001\n");
    kestrum_board *other = nullptr;
    ASSERT_EQ(kestrum_open_name("0001", &other), KESTRUM_OK);
    own({"0001"}, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    scan_boards();
    EXPECT_LT(wait_told("0001 online", 300), 0) << "taken while another program had it";
    kestrum_close(&other);
    scan_boards();
    EXPECT_GE(wait_told("0001 online"), 0);
}

// A board that leaves the boards owned is closed and told gone; one that comes in is taken.
TEST_F(BoardTable, TheBoardsOwnedChange)
{
    serve("board serial=0001\nboard serial=0002\n");
    own({"0001"}, 20);
    ASSERT_GE(wait_told("0001 online"), 0);
    std::vector<std::string> removed;
    static std::vector<std::string> *removed_names = &removed;
    const std::vector<std::string> next = {"0002"};
    set_owned_boards(next.data(), next.size(), false,
                     [](const std::string &name, const BoardState &) {
                         removed_names->push_back(name);
                     });
    EXPECT_GE(wait_told("0001 gone", 0), 0);
    EXPECT_EQ(removed, (std::vector<std::string>{"0001"}));
    EXPECT_FALSE(is_owned_board("0001"));
    scan_boards();
    EXPECT_GE(wait_told("0002 online"), 0);
    kestrum_board *free_again = nullptr;
    EXPECT_EQ(kestrum_open_name("0001", &free_again), KESTRUM_OK) << "closed when no longer owned";
    kestrum_close(&free_again);
}

// Waits up to timeout_ms until the board's state has what done says; whether it did.
bool wait_state(const std::string &name, bool (*done)(const BoardState &, uint64_t),
                uint64_t ticket, int timeout_ms = 2000)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    BoardState state;
    while (!(board_state_named(name, state) && done(state, ticket))) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// With ticks a minute apart, a set's ticket is done by the exchange that sends it at once,
// also when the levels change nothing, and never before.
TEST_F(BoardTable, ASetsTicketIsDoneOnceAnExchangeHasSentIt)
{
    serve("board serial=0001 j1dir=0x00 j2dir=0x00\n");
    own({"0001"}, 60000);
    ASSERT_GE(wait_told("0001 online"), 0);
    BoardState state;
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_FALSE(board_state_named("0002", state));
    uint64_t first = 0, second = 0;
    ASSERT_EQ(board_set_levels("0001", 0, 0xFF, 0xFF, false, &first), SET_DONE);
    const auto levels_done = [](const BoardState &now, uint64_t ticket) {
        return now.levels_done >= ticket;
    };
    EXPECT_TRUE(wait_state("0001", levels_done, first, 10000)) << "an unchanged set";
    EXPECT_EQ(port_commands(0), (std::vector<std::string>{"ff 0f", "ff 0f"}));
    ASSERT_EQ(board_set_levels("0001", 1, 0x0F, 0x01, false, &second), SET_DONE);
    EXPECT_GT(second, first);
    EXPECT_TRUE(wait_state("0001", levels_done, second, 10000));
    EXPECT_EQ(port_commands(0).back(), "ff 01");
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_EQ(state.sent[1], 0x01);
}

// A write of board_write_levels (Modbus's) is sent or taken back: refused while the board is
// absent, and undone when the board goes before an exchange has sent it, so that its return
// does not bring it; a set of board_set_levels (MQTT's) of a line since, or while the board is
// away, stands, as does a write that was sent.
TEST_F(BoardTable, AWriteTheBoardWentBeforeIsTakenBackASetStands)
{
    serve("board serial=0001 j1dir=0x00 j2dir=0x00\n");
    own({"0001"}, 60000);
    ASSERT_GE(wait_told("0001 online"), 0);
    const auto levels_done = [](const BoardState &now, uint64_t ticket) {
        return now.levels_done >= ticket;
    };
    uint64_t ticket = 0;
    const uint8_t sent_mask[2] = {0x0F, 0}, sent_levels[2] = {0x05, 0};
    ASSERT_EQ(board_write_levels("0001", sent_mask, sent_levels, &ticket), SET_DONE);
    ASSERT_TRUE(wait_state("0001", levels_done, ticket, 10000));

    ctl("set 0 delay_ms=3000");
    const uint8_t lost_mask[2] = {0xF0, 0x0F}, lost_levels[2] = {0x10, 0x03};
    ASSERT_EQ(board_write_levels("0001", lost_mask, lost_levels, &ticket), SET_DONE);
    // While its exchange waits for the reply: J1 line 7 set off.
    EXPECT_EQ(board_set_levels("0001", 0, 0x80, 0x00, false), SET_DONE);
    EXPECT_GE(wait_told("0001 gone", 5000), 0) << "no answer in the exchange's bound";
    BoardState state;
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_LT(state.levels_done, ticket);
    EXPECT_EQ(board_write_levels("0001", lost_mask, lost_levels, &ticket), SET_ABSENT);
    EXPECT_EQ(board_set_levels("0001", 1, 0x08, 0x00, false), SET_DONE) << "kept while away";
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_EQ(state.told[0], 0x75);
    EXPECT_EQ(state.told[1], 0x07);

    {
        std::lock_guard<std::mutex> hold(told.lock);
        told.events.clear();
    }
    ctl("set 0 delay_ms=0");
    const size_t before = port_commands(0).size();
    for (int i = 0; i < 100 && wait_told("0001 online", 100) < 0; ++i)
        scan_boards();
    ASSERT_GE(wait_told("0001 online", 100), 0);
    // The reply given too late may still be recorded after the count above; the connect's
    // exchange is the last command.
    const std::vector<std::string> commands = port_commands(0);
    ASSERT_GT(commands.size(), before);
    EXPECT_EQ(commands.back(), "75 07");
}

// A new interval (SIGHUP) counts from the last exchange at once, not after the wait for the old
// one: from a minute to 10 ms, the next exchanges come at once.
TEST_F(BoardTable, ANewIntervalIsTakenAtOnce)
{
    serve("board serial=0001\n");
    own({"0001"}, 60000);
    ASSERT_GE(wait_told("0001 online"), 0);
    BoardState state;
    ASSERT_TRUE(board_state_named("0001", state));
    set_poll_interval(10);
    EXPECT_TRUE(wait_state("0001", [](const BoardState &now, uint64_t before) {
        return now.exchanges > before + 3;
    }, state.exchanges, 5000));
    // A board's own interval over the daemon's, both ways, at once.
    BoardLines lines;
    lines.own_interval = true;
    lines.interval_ms = 60000;
    const std::string name = "0001";
    set_board_lines(&name, &lines, 1);
    ASSERT_TRUE(board_state_named("0001", state));
    set_poll_interval(60000);
    lines.interval_ms = 10;
    set_board_lines(&name, &lines, 1);
    EXPECT_TRUE(wait_state("0001", [](const BoardState &now, uint64_t before) {
        return now.exchanges > before + 3;
    }, state.exchanges, 5000));
    const BoardLines none;
    set_board_lines(&name, &none, 1);
}

// The configuration's command goes out after the levels asked before it; the board is closed
// and taken again by the next scan, with the configuration it had until it is replugged.
TEST_F(BoardTable, AConfigurationWrittenClosesTheBoardUntilTheNextScan)
{
    serve("board serial=0001 j1dir=0xF0 j2dir=0x00\n");
    own({"0001"}, 5000);
    ASSERT_GE(wait_told("0001 online"), 0);
    {
        std::lock_guard<std::mutex> hold(told.lock);
        told.events.clear();
    }
    uint64_t levels = 0, config = 0;
    ASSERT_EQ(board_set_levels("0001", 0, 0x0F, 0x05, false, &levels), SET_DONE);
    ASSERT_EQ(board_write_config("0001", 0x0F, 0x01, 0x01, &config), SET_DONE);
    EXPECT_GE(wait_told("0001 gone"), 0);
    BoardState state;
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_GE(state.levels_done, levels);
    EXPECT_GE(state.config_done, config);
    const std::string record = ctl("record 0");
    const size_t sent = record.find(" out 002001f5020f");
    const size_t written = record.find(" out 00f9");
    ASSERT_NE(sent, std::string::npos) << record;
    ASSERT_NE(written, std::string::npos) << record;
    EXPECT_LT(sent, written) << "the levels go first";
    EXPECT_NE(record.find(" out 00f900010000" "0f01"), std::string::npos) << record;
    scan_boards();
    EXPECT_GE(wait_told("0001 online"), 0);
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_EQ(state.j1_direction, 0xF0) << "in effect only after the replug";
    {
        std::lock_guard<std::mutex> hold(told.lock);
        told.events.clear();
    }
    // Ticks are five seconds apart: a set that changes nothing has the owner find it gone.
    ctl("replug 0");
    board_set_levels("0001", 0, 0, 0, false);
    EXPECT_GE(wait_told("0001 gone"), 0);
    scan_boards();
    EXPECT_GE(wait_told("0001 online"), 0);
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_EQ(state.j1_direction, 0x0F);
    EXPECT_EQ(state.j2_direction, 0x01);
    EXPECT_EQ(state.pullup & 1, 1);

    // Asked while the board is absent, it is never written, not at a later connect either.
    ctl("unplug 0");
    board_set_levels("0001", 0, 0, 0, false);
    EXPECT_GE(wait_told("0001 gone"), 0);
    ASSERT_EQ(board_write_config("0001", 0xFF, 0x0F, 0x00, &config), SET_DONE);
    ctl("plug 0");
    {
        std::lock_guard<std::mutex> hold(told.lock);
        told.events.clear();
    }
    scan_boards();
    EXPECT_GE(wait_told("0001 online"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ctl("record 0").find(" out 00f900000000ff0f"), std::string::npos);
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_LT(state.config_done, config);
    EXPECT_TRUE(state.present);
}

// When the scanning thread looks next, as the boards' state makes it: never while every board
// owned is there; soon while one could not be taken or went while still listed; where plugs are
// told, only the safety net's look while one is merely absent; a rescan set always wins. An
// owner whose board went wakes the scanning thread to work its wait out again.
std::atomic<int> scanner_woken{0};

TEST_F(BoardTable, TheScansWaitFollowsTheBoards)
{
    serve("board serial=0001\nboard serial=0002\n");
    scanner_woken = 0;
    set_scan_waker([] { ++scanner_woken; });
    own({"0001", "0002"}, 20);
    ASSERT_GE(wait_told("0001 online"), 0);
    ASSERT_GE(wait_told("0002 online"), 0);
    struct Case {
        uint32_t rescan_ms;
        bool told;
        int wait_ms;
    };
    const auto expect_waits = [](const char *state, std::initializer_list<Case> cases) {
        for (const Case &each : cases)
            EXPECT_EQ(scan_wait_ms(each.rescan_ms, each.told), each.wait_ms)
                << state << ", rescan " << each.rescan_ms << (each.told ? ", plugs told" : "");
    };
    expect_waits("both there", {{0, true, -1}, {0, false, -1}, {500, true, -1}});

    ctl("unplug 1");
    ASSERT_GE(wait_told("0002 gone"), 0);
    for (int i = 0; i < 100 && scanner_woken == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(scanner_woken.load(), 0) << "the scanning thread was not woken when 0002 went";
    expect_waits("0002 gone, not looked for since", {{0, true, int(DEFAULT_RESCAN_MS)},
                                                     {500, true, 500}});
    scan_boards();
    expect_waits("0002 unplugged", {{0, true, int(SAFETY_RESCAN_MS)},
                                    {0, false, int(DEFAULT_RESCAN_MS)}, {500, true, 500}});

    kestrum_board *other = nullptr;
    ctl("plug 1");
    ASSERT_EQ(kestrum_open_name("0002", &other), KESTRUM_OK);
    const int woken = scanner_woken;
    scan_boards(true);
    for (int i = 0; i < 300 && scanner_woken == woken; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    expect_waits("0002 in use by another program", {{0, true, int(DEFAULT_RESCAN_MS)},
                                                    {500, true, 500}});
    {
        std::lock_guard<std::mutex> hold(told.lock);
        told.events.clear();
    }
    kestrum_close(&other);
    scan_boards();
    EXPECT_GE(wait_told("0002 online"), 0);
    expect_waits("both there again", {{0, true, -1}});
    set_scan_waker(nullptr);
}

// Told that a device went, the scan polls at once a board there that the list lacks: with polls
// a minute apart, the unplug is seen then and not a minute later. An untold scan leaves it.
TEST_F(BoardTable, AScanToldOfADeviceGonePollsTheBoardsAtOnce)
{
    serve("board serial=0001\n");
    own({"0001"}, 60000);
    ASSERT_GE(wait_told("0001 online"), 0);
    ctl("unplug 0");
    scan_boards();
    EXPECT_LT(wait_told("0001 gone", 300), 0) << "an untold scan looks at no board there";
    scan_boards(true);
    EXPECT_GE(wait_told("0001 gone"), 0);
}

// A line's settings at the board: power-on levels at every take, inverted lines set by their ON,
// safe levels entered (and told) for a cause and left by the next set, whose other lines keep
// theirs, and sent in a last exchange at the stop. Input lines' settings are not used.
TEST_F(BoardTable, PowerOnAndSafeLevelsAndInvertedLines)
{
    serve("board serial=0001 j1dir=0xF0 j2dir=0x00\n");
    BoardLines lines;
    lines.invert[0] = 0x03;                                     // j1.0, j1.1 active-low
    lines.power_on_mask[0] = 0x15;                              // j1.0 on, j1.2 off, j1.4 on
    lines.power_on[0] = 0x11;                                   //   (j1.4 is an input)
    lines.safe_mask[0] = 0x0A;                                  // j1.1 on, j1.3 off
    lines.safe[0] = 0x02;
    lines.safe_mask[1] = 0x01;                                  // j2.0 on
    lines.safe[1] = 0x01;
    const std::string name = "0001";
    set_board_lines(&name, &lines, 1);
    own({"0001"}, 60000);
    ASSERT_GE(wait_told("0001 online"), 0);
    const auto set_and_wait = [](const LevelSet &set) {
        uint64_t ticket = 0;
        EXPECT_EQ(board_set("0001", set, &ticket), SET_DONE);
        EXPECT_TRUE(wait_state("0001", [](const BoardState &now, uint64_t asked) {
            return now.levels_done >= asked;
        }, ticket, 5000));
    };
    LevelSet line_on;                                           // j1.1 ON: low at the board
    line_on.mask[0] = line_on.levels[0] = line_on.lines[0] = 0x02;
    set_and_wait(line_on);
    enter_safe_state(SAFE_BROKER);
    EXPECT_GE(wait_told("0001 safe broker"), 0);
    BoardState state;
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_EQ(state.safe, SAFE_BROKER);
    LevelSet line_off;                                          // j1.0 OFF: high at the board
    line_off.mask[0] = line_off.lines[0] = 0x01;
    set_and_wait(line_off);
    EXPECT_GE(wait_told("0001 safe off"), 0);
    forget_told();
    ctl("replug 0");
    board_set_levels("0001", 1, 0, 0, false);                   // has the owner find it gone
    EXPECT_GE(wait_told("0001 gone"), 0);
    scan_boards();
    EXPECT_GE(wait_told("0001 online"), 0);
    LevelSet both;                                              // j1.3 ON, J2's byte 0x00
    both.mask[0] = both.levels[0] = both.lines[0] = 0x08;
    both.mask[1] = 0x0F;
    set_and_wait(both);
    stop_board_table(true);
    EXPECT_EQ(port_commands(0), (std::vector<std::string>{
                                    "fa 0f",    // power-on: j1.0 ON (low), j1.2 off
                                    "f8 0f",    // j1.1 ON (low)
                                    "f0 0f",    // safe: j1.3 off, j1.1 and j2.0 already
                                    "f1 0f",    // j1.0 OFF; j1.3 stays at its safe level
                                    "f0 0f",    // taken again: power-on
                                    "f8 00",    // j1.3 ON and J2 in one exchange
                                    "f0 01"})) // the stop: safe levels
        << ctl("record 0");
    EXPECT_GE(wait_told("0001 safe stop"), 0);
    // Lines without safe levels: no safe state.
    const BoardLines none;
    set_board_lines(&name, &none, 1);
    own({"0001"}, 60000);   // forgets what was told
    ASSERT_GE(wait_told("0001 online"), 0);
    enter_safe_state(SAFE_WATCHDOG);
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_EQ(state.safe, SAFE_NONE);
}

// Pulses, with polls a minute apart so that each port command is a set's or a pulse's: ON (after
// inversion) from the exchange that sends it, back to the level before it at its end, by the
// owner's own timer. The width, from the board server's record, is at least the time asked:
// its end is due ms after the exchange that sent the ON has ended. It is at most a wake-up
// and one exchange more; PULSE_SLACK_MS bounds both on a loaded machine.
constexpr long long PULSE_SLACK_MS = 100;

TEST_F(BoardTable, APulseEndsByTheOwnersTimer)
{
    serve("board serial=0001 j1dir=0xF0 j2dir=0x00\n");
    BoardLines lines;
    lines.invert[1] = 0x04;                                    // j2.2 ON is low
    const std::string name = "0001";
    set_board_lines(&name, &lines, 1);
    EXPECT_EQ(board_pulse("0001", 0, 0, 100), SET_NO_BOARD);
    own({"0001"}, 60000);
    ASSERT_GE(wait_told("0001 online"), 0);
    ASSERT_EQ(board_set_levels("0001", 0, 0x0F, 0x00, true), SET_DONE);   // J1's outputs off
    ASSERT_GE(wait_told("0001 outputs 0xf0 0x0f"), 0);
    const struct {
        const char *what;
        int port, line;
        uint32_t ms;
        std::string on, back;
    } cases[] = {
        {"an output line off", 0, 1, 100, "f2 0f", "f0 0f"},
        {"an inverted line, ON is low", 1, 2, 100, "f0 0b", "f0 0f"},
        {"a short one", 0, 3, 1, "f8 0f", "f0 0f"},
        {"a second", 0, 0, 1000, "f1 0f", "f0 0f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = timed_commands(0).size();
        ASSERT_EQ(board_pulse("0001", c.port, c.line, c.ms), SET_DONE);
        std::vector<std::pair<long long, std::string>> commands;
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(c.ms + 5000);
        while ((commands = timed_commands(0)).size() < before + 2 && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(commands.size(), before + 2);
        EXPECT_EQ(commands[before].second, c.on);
        EXPECT_EQ(commands[before + 1].second, c.back);
        const long long width_us = commands[before + 1].first - commands[before].first;
        EXPECT_GE(width_us, c.ms * 1000LL - 1);
        EXPECT_LE(width_us, (c.ms + PULSE_SLACK_MS) * 1000LL);
    }
    // Refused: an input line, an absent board; neither starts later.
    EXPECT_EQ(board_pulse("0001", 0, 4, 100), SET_INPUT_LINE);
    // A pulse again goes on from then, back to the level before the first; a set of the line
    // during a pulse ends it with the set's level.
    size_t before = timed_commands(0).size();
    ASSERT_EQ(board_pulse("0001", 0, 1, 300), SET_DONE);
    ASSERT_EQ(board_pulse("0001", 0, 2, 60000), SET_DONE);
    ASSERT_EQ(board_pulse("0001", 0, 1, 400), SET_DONE);
    ASSERT_EQ(board_set_levels("0001", 0, 0x04, 0x04, true), SET_DONE);   // j1.2 ON, held
    for (int i = 0; i < 400 && timed_commands(0).back().second != "f4 0f"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto commands = timed_commands(0);
    EXPECT_EQ(commands.back().second, "f4 0f") << "j1.1 back, j1.2 as set";
    long long first_on = 0;
    for (size_t i = before; i < commands.size(); ++i)
        if ((strtol(commands[i].second.c_str(), nullptr, 16) & 0x02) && !first_on)
            first_on = commands[i].first;
    ASSERT_NE(first_on, 0);
    EXPECT_GE(commands.back().first - first_on, 400 * 1000LL) << "from the second pulse";
    // The stop ends a pulse under way, in a last exchange.
    ASSERT_EQ(board_pulse("0001", 0, 0, 60000), SET_DONE);
    before = timed_commands(0).size();
    for (int i = 0; i < 400 && timed_commands(0).size() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(timed_commands(0).back().second, "f5 0f");
    stop_board_table();
    EXPECT_EQ(timed_commands(0).back().second, "f4 0f");
    ctl("unplug 0");
    own({"0001"}, 60000);
    EXPECT_EQ(board_pulse("0001", 1, 2, 100), SET_ABSENT);      // j2.2 ON would be low
    before = timed_commands(0).size();
    ctl("plug 0");
    scan_boards();
    ASSERT_GE(wait_told("0001 online"), 0);   // after the exchange of its take
    const auto taken = timed_commands(0);
    ASSERT_GT(taken.size(), before);
    EXPECT_EQ(taken[before].second, "ff 0f") << "a refused pulse started later";
}

// Interlocks, with polls a minute apart: a line asked ON turns the others of its group off in
// one exchange, and comes on in the next once the dead time has passed from the end of that
// one (at least the dead time apart in the board server's record); two asked ON at once are
// refused whole; a set of the waiting line decides it; a pulse waits too, and its width counts
// from its ON. A group that would start with two lines ON (the default levels) starts off.
TEST_F(BoardTable, InterlocksWithADeadTime)
{
    serve("board serial=0001 j1dir=0xF0 j2dir=0x00\n");
    BoardLines lines;
    lines.group_count = 2;
    lines.groups[0][0] = 0x03;                          // j1.0, j1.1
    lines.groups[1][0] = 0x08;                          // j1.3 and j2.0, ON when low
    lines.groups[1][1] = 0x01;
    lines.invert[1] = 0x01;
    lines.dead_time_ms = 200;
    const std::string name = "0001";
    set_board_lines(&name, &lines, 1);
    own({"0001"}, 60000);
    ASSERT_GE(wait_told("0001 online"), 0);
    const auto line = [](int port, int bit, bool on) {
        LevelSet set;
        set.mask[port] = set.lines[port] = uint8_t(1u << bit);
        set.levels[port] = on ? set.mask[port] : 0;
        return set;
    };
    // Waits for count commands past before; they are the commands.
    const auto next = [this](size_t before, size_t count) {
        std::vector<std::pair<long long, std::string>> commands;
        for (int i = 0; i < 600 && (commands = timed_commands(0)).size() < before + count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::vector<std::pair<long long, std::string>>(
            commands.begin() + long(std::min(before, commands.size())), commands.end());
    };
    EXPECT_EQ(timed_commands(0).at(0).second, "fc 0f") << "j1.0 and j1.1 were both ON";
    const struct {
        const char *what;
        LevelSet set;
        std::vector<std::string> commands;   // the first, then one the dead time later
    } cases[] = {
        {"a line ON, none other", line(0, 0, true), {"fd 0f"}},
        {"the other ON: the first off, then it", line(0, 1, true), {"fc 0f", "fe 0f"}},
        {"a port's byte: one off, the other on", [] {
             LevelSet set;
             set.mask[0] = 0xFF;
             set.levels[0] = 0xFD;
             return set;
         }(), {"fc 0f", "fd 0f"}},
        {"across the ports, inverted", line(1, 0, true), {"f5 0f", "f5 0e"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = timed_commands(0).size();
        ASSERT_EQ(board_set("0001", c.set), SET_DONE);
        const auto commands = next(before, c.commands.size());
        ASSERT_EQ(commands.size(), c.commands.size());
        for (size_t i = 0; i < commands.size(); ++i)
            EXPECT_EQ(commands[i].second, c.commands[i]);
        if (commands.size() == 2) {
            EXPECT_GE(commands[1].first - commands[0].first, 200 * 1000LL);
        }
    }
    // Refused whole: two ON in one message, by lines or by a byte; nothing is sent.
    LevelSet both = line(0, 0, true);
    both.mask[0] = both.lines[0] = both.levels[0] = 0x03;
    EXPECT_EQ(board_set("0001", both), SET_INTERLOCK);
    EXPECT_EQ(board_set_levels("0001", 0, 0xFF, 0xFF, false), SET_INTERLOCK);
    LevelSet crossed = line(0, 3, true);                // j1.3 ON and j2.0 ON (low)
    crossed.mask[1] = crossed.lines[1] = crossed.levels[1] = 0x01;
    EXPECT_EQ(board_set("0001", crossed), SET_INTERLOCK);
    // Waiting, the line is decided by a set of it: off, it never comes on. A pulse of j1.3
    // then turns j2.0 off and waits too; its width counts from its ON.
    const size_t before = timed_commands(0).size();
    ASSERT_EQ(board_set("0001", line(0, 1, true)), SET_DONE);   // j1.0 off, j1.1 waits
    ASSERT_EQ(board_set("0001", line(0, 1, false)), SET_DONE);
    ASSERT_EQ(board_pulse("0001", 0, 3, 100), SET_DONE);
    const auto value = [](const std::string &levels, int port) {
        return strtol(levels.c_str() + 3 * port, nullptr, 16);
    };
    std::vector<std::pair<long long, std::string>> commands;
    long long j2_off = 0, j1_3_on = 0, j1_3_back = 0;
    for (int i = 0; i < 600 && !j1_3_back; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        commands = next(before, 0);
        j2_off = j1_3_on = j1_3_back = 0;
        for (const auto &command : commands) {
            if ((value(command.second, 1) & 1) && !j2_off)
                j2_off = command.first;
            if ((value(command.second, 0) & 0x08) && !j1_3_on)
                j1_3_on = command.first;
            if (!(value(command.second, 0) & 0x08) && j1_3_on && !j1_3_back)
                j1_3_back = command.first;
        }
    }
    ASSERT_NE(j1_3_back, 0);
    for (const auto &command : commands)
        EXPECT_EQ(value(command.second, 0) & 0x03, 0) << command.second << ": j1.0 or j1.1 ON";
    EXPECT_NE(j2_off, 0);
    EXPECT_GE(j1_3_on - j2_off, 200 * 1000LL);
    EXPECT_GE(j1_3_back - j1_3_on, 100 * 1000LL);
    EXPECT_LE(j1_3_back - j1_3_on, (100 + PULSE_SLACK_MS) * 1000LL);
}

// Counters, with polls a minute apart and each poll an exchange the test asks for (a set that
// changes nothing), so that the polls are the test's own: a change to ON (after inversion)
// counts once the line's debounce of polls in a row agree; a reset, a replug and a new table
// with the counts kept.
TEST_F(BoardTable, InputLinesCountTheirChangesToOn)
{
    serve("board serial=0001 j1dir=0xF0 j1_drive=0xF0 j1_level=0x00 j2dir=0x00\n");
    set_kept_counts({});                                         // no other test's
    BoardLines lines;
    lines.debounce[0][5] = 3;
    lines.invert[0] = 0x40;                                      // j1.6 ON is low
    const std::string name = "0001";
    set_board_lines(&name, &lines, 1);
    own({"0001"}, 60000);
    ASSERT_GE(wait_told("0001 online"), 0);
    const auto poll = [] {
        uint64_t ticket = 0;
        ASSERT_EQ(board_set_levels("0001", 1, 0, 0, false, &ticket), SET_DONE);
        ASSERT_TRUE(wait_state("0001", [](const BoardState &now, uint64_t asked) {
            return now.levels_done >= asked;
        }, ticket, 5000));
    };
    const struct {
        uint8_t level;                       // J1's input levels at this poll
        uint32_t j1_4, j1_5, j1_6;           // the counts after it
    } polls[] = {
        {0x10, 1, 0, 0},   // j1.6 low: ON since the take, not counted
        {0x00, 1, 0, 0},
        {0x30, 2, 0, 0},   // j1.5: 1 of 3
        {0x30, 2, 0, 0},   // 2 of 3
        {0x10, 2, 0, 0},   // off again: its polls start over
        {0x30, 2, 0, 0},
        {0x30, 2, 0, 0},
        {0x30, 2, 1, 0},   // 3 in a row
        {0x70, 2, 1, 0},   // j1.6 high: OFF
        {0x30, 2, 1, 1},   // and ON again
    };
    for (const auto &each : polls) {
        char level[40];
        snprintf(level, sizeof level, "set 0 j1_level=0x%02x", each.level);
        SCOPED_TRACE(level);
        ctl(level);
        poll();
        BoardState state;
        ASSERT_TRUE(board_state_named("0001", state));
        EXPECT_EQ(state.counts.count[0][4], each.j1_4);
        EXPECT_EQ(state.counts.count[0][5], each.j1_5);
        EXPECT_EQ(state.counts.count[0][6], each.j1_6);
    }
    // A reset: an input line's count to 0; an output line has none.
    EXPECT_EQ(board_reset_count("0001", 0, 0), SET_OUTPUT_LINE);
    EXPECT_EQ(board_reset_count("0009", 0, 4), SET_NO_BOARD);
    ASSERT_EQ(board_reset_count("0001", 0, 4), SET_DONE);
    BoardState state;
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_EQ(state.counts.count[0][4], 0u);
    // Kept across a replug (a change while away is not counted), and across a new table.
    forget_told();
    ctl("unplug 0");
    for (int i = 0; i < 50 && wait_told("0001 gone", 100) < 0; ++i)
        board_set_levels("0001", 1, 0, 0, false);                 // has the owner find it gone
    ASSERT_GE(wait_told("0001 gone", 0), 0);
    ctl("set 0 j1_level=0x00");
    ctl("plug 0");
    scan_boards();
    ASSERT_GE(wait_told("0001 online"), 0);
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_EQ(state.counts.count[0][5], 1u);
    EXPECT_EQ(state.counts.count[0][6], 1u);
    std::vector<std::pair<std::string, BoardCounts>> counts;
    EXPECT_TRUE(take_counts(counts)) << "changed since the start";
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].first, "0001");
    EXPECT_EQ(counts[0].second.count[0][5], 1u);
    EXPECT_FALSE(take_counts(counts)) << "nothing changed since";
    stop_board_table();
    EXPECT_FALSE(take_counts(counts)) << "the board's, kept once it left, unchanged";
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].second.count[0][6], 1u);
    counts[0].second.count[0][7] = 41;
    set_kept_counts(counts);
    own({"0001"}, 60000);
    ASSERT_GE(wait_told("0001 online"), 0);
    ASSERT_TRUE(board_state_named("0001", state));
    EXPECT_EQ(state.counts.count[0][5], 1u);
    EXPECT_EQ(state.counts.count[0][7], 41u);
    set_kept_counts({});
}

}  // namespace
