// Checks of the C API that hold alike on every platform and way in, for the API tests of the
// Windows builds (api_test.cpp) and of the native tree (api_usb_test.cpp). What the board
// received meanwhile each test reads from its own simulated board.
#pragma once

#include "kestrum.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
