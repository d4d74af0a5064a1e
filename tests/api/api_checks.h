// Checks of the C API that hold alike on every platform and way in, for the API tests of the
// Windows builds (api_test.cpp) and of the native tree (api_usb_test.cpp). What the board
// received meanwhile each test reads from its own simulated board. Both define KESTRUM_VERSION,
// the project's.
#pragma once

#include "kestrum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

// The library's version is the project's; a NULL for any of its parts is refused.
inline void expect_the_projects_version(uint32_t &major, uint32_t &minor, uint32_t &patch)
{
    major = minor = patch = 9;
    ASSERT_EQ(kestrum_version(&major, &minor, &patch), KESTRUM_OK);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch),
              KESTRUM_VERSION);
    uint32_t part = 0;
    EXPECT_EQ(kestrum_version(nullptr, &part, &part), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_version(&part, nullptr, &part), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_version(&part, &part, nullptr), KESTRUM_ERROR_INVALID_ARGUMENT);
}

// Board number's device path; a test failure when it is not described.
inline std::string board_path(uint32_t number)
{
    uint32_t vendor = 0, product = 0;
    char path[KESTRUM_PATH_SIZE] = "";
    EXPECT_EQ(kestrum_describe_board(number, &vendor, &product, path, sizeof path, nullptr),
              KESTRUM_OK);
    return path;
}

// The boards of a server that has count of them and other devices: count are listed, each
// described with the buffer sizes the call asks for (the size alone, a buffer one byte short,
// then the right size) as the boards' vendor's, and none past the last. Their product IDs and
// paths, by number.
inline void describe_the_boards(uint32_t count, std::vector<uint32_t> &products,
                                std::vector<std::string> &paths)
{
    uint32_t listed = 0;
    ASSERT_EQ(kestrum_count_boards(&listed), KESTRUM_OK);
    ASSERT_EQ(listed, count) << "another vendor's device is no board";
    products.assign(count, 0);
    paths.assign(count, "");
    for (uint32_t number = 0; number < count; ++number) {
        SCOPED_TRACE(testing::Message() << "board number " << number);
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
        products[number] = product;
        paths[number] = path.data();
    }
    uint32_t vendor = 0, product = 0;
    char path[KESTRUM_PATH_SIZE];
    EXPECT_EQ(kestrum_describe_board(count, &vendor, &product, path, sizeof path, nullptr),
              KESTRUM_ERROR_NO_SUCH_BOARD);
}

// Opens the board at path, makes one exchange with these outputs and closes it.
inline void exchange_once_by_path(const std::string &path, uint32_t j1_output,
                                  uint32_t j2_output)
{
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open_path(path.c_str(), &board), KESTRUM_OK);
    uint32_t j1 = 0, j2 = 0;
    EXPECT_EQ(kestrum_exchange(board, j1_output, j2_output, &j1, &j2), KESTRUM_OK);
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
}

// With no board attached: none is counted, described or opened by number, none by any of the
// paths given, and the NULL arguments are refused.
inline void expect_no_board(std::initializer_list<const char *> paths)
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
    for (const char *each : paths) {
        EXPECT_EQ(kestrum_open_path(each, &board), KESTRUM_ERROR_NO_SUCH_BOARD) << each;
        EXPECT_EQ(board, nullptr);
    }
    EXPECT_EQ(kestrum_open(0, nullptr), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_open_path(nullptr, &board), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_count_boards(nullptr), KESTRUM_ERROR_INVALID_ARGUMENT);
}

// Board 0 of "board j1dir=0xFF j1_drive=0xFF j1_level=0xC3 bad_echo=5", which sends wrong-echo
// reports before each reply: every exchange and the configuration read get their own reply.
inline void expect_wrong_echo_reports_skipped()
{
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
}

// After a configuration write on board: its connection is closed, and every command on it is
// an error, but the handle stays the caller's until the close, which this makes.
inline void expect_closed_by_the_write(kestrum_board *&board)
{
    uint32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(kestrum_exchange(board, 0xFF, 0x0F, &a, &b), KESTRUM_ERROR_CLOSED);
    EXPECT_EQ(kestrum_read_config(board, &a, &b, &c), KESTRUM_ERROR_CLOSED);
    EXPECT_EQ(kestrum_write_config(board, 0, 0, 0), KESTRUM_ERROR_CLOSED);
    EXPECT_NE(board, nullptr) << "the handle is the caller's until it closes it";
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
}

// Board 0, opened anew, reads this configuration.
inline void expect_configuration(uint32_t j1_direction, uint32_t j2_direction, uint32_t pullup)
{
    kestrum_board *board = nullptr;
    ASSERT_EQ(kestrum_open(0, &board), KESTRUM_OK);
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(kestrum_read_config(board, &a, &b, &c), KESTRUM_OK);
    EXPECT_EQ(a, j1_direction);
    EXPECT_EQ(b, j2_direction);
    EXPECT_EQ(c, pullup);
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
}

// Many exchanges on one board of its own, from a thread of its own, each reply checked: J1's
// lines in j1_inputs read j1_level, every other line reads back what it was sent.
struct BoardWorker {
    uint32_t number;
    uint32_t j1_inputs, j1_level;
    uint32_t j2_output;   // the same in every exchange, telling the boards' records apart
    int exchanges;
    int failures;
    std::string first_failure;
};

inline void run_board_worker(BoardWorker &worker)
{
    kestrum_board *board = nullptr;
    int result = kestrum_open(worker.number, &board);
    for (int i = 0; result == KESTRUM_OK && i < worker.exchanges; ++i) {
        uint32_t j1_input = 0, j2_input = 0;
        const uint32_t j1_output = uint32_t(i * 7 + worker.number) & 0xFF;
        result = kestrum_exchange(board, j1_output, worker.j2_output, &j1_input, &j2_input);
        const uint32_t expected =
            (worker.j1_level & worker.j1_inputs) | (j1_output & ~worker.j1_inputs & 0xFF);
        if (result == KESTRUM_OK && (j1_input != expected || j2_input != worker.j2_output) &&
            !worker.failures++)
            worker.first_failure = "exchange " + std::to_string(i) + " read " +
                                   std::to_string(j1_input) + "/" + std::to_string(j2_input) +
                                   ", expected " + std::to_string(expected);
    }
    if (result != KESTRUM_OK && !worker.failures++)
        worker.first_failure = kestrum_error_text(result);
    if (kestrum_close(&board) != KESTRUM_OK && !worker.failures++)
        worker.first_failure = "the close failed";
}

// Every code from KESTRUM_OK to the last has a text of its own; any other code the one text
// for an unknown code.
inline void expect_every_code_has_a_text_of_its_own()
{
    const std::string unknown = kestrum_error_text(-1);
    EXPECT_EQ(unknown, "unknown error code");
    EXPECT_EQ(kestrum_error_text(KESTRUM_ERROR_IN_USE + 1), unknown);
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

// On an open board: a value out of range or a NULL output is refused before anything is sent.
inline void expect_refused_values(kestrum_board *board)
{
    uint32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(kestrum_exchange(board, 0x100, 0x0F, &a, &b), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_exchange(board, 0xFF, 0x10, &a, &b), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_exchange(board, 0xFF, 0x0F, nullptr, &b), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_exchange(board, 0xFF, 0x0F, &a, nullptr), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_read_config(board, &a, nullptr, &c), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_write_config(board, 0x100, 0, 0), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_write_config(board, 0, 0x100, 0), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_write_config(board, 0, 0, 0x100), KESTRUM_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(kestrum_close(nullptr), KESTRUM_ERROR_INVALID_ARGUMENT);
}

// Closes board through its variable, then every call on that variable is an error, not a crash.
inline void expect_closed_handle_errors(kestrum_board *&board)
{
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(kestrum_close(&board), KESTRUM_OK);
    EXPECT_EQ(board, nullptr);
    uint32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(kestrum_close(&board), KESTRUM_ERROR_CLOSED);
    EXPECT_EQ(kestrum_exchange(board, 0xFF, 0x0F, &a, &b), KESTRUM_ERROR_CLOSED);
    EXPECT_EQ(kestrum_read_config(board, &a, &b, &c), KESTRUM_ERROR_CLOSED);
    EXPECT_EQ(kestrum_write_config(board, 0, 0, 0), KESTRUM_ERROR_CLOSED);
}
