/* The main path of the C API as a C program meets it: compiled as C, through kestrum.h only. */
#include "api_main_path.h"

#include "kestrum.h"

#include <stdio.h>
#include <string.h>

/* Walks one attached board through the API in a fixed order and returns the static buffer below as
   the verdict. The two helpers write to it only while it is empty, so later checks can run on
   after a mismatch without replacing its message. The returned pointer stays valid, but the next
   run overwrites its text, and two runs must not overlap. */
static char failure[256];

/* Records the first failure; true when the call gave the expected code. */
static int expect_code(const char *call, int got, int expected)
{
    if (got != expected && !failure[0])
        snprintf(failure, sizeof failure, "%s gave %d (%s), expected %d", call, got,
                 kestrum_error_text(got), expected);
    return got == expected;
}

static int expect_value(const char *what, uint32_t got, uint32_t expected)
{
    if (got != expected && !failure[0])
        snprintf(failure, sizeof failure, "%s is 0x%x, expected 0x%x", what, (unsigned)got,
                 (unsigned)expected);
    return got == expected;
}

const char *run_main_path(const struct main_path_case *expected)
{
    uint32_t count = 0, vendor = 0, product = 0, length = 0;
    uint32_t j1_direction = 0, j2_direction = 0, pullup = 0, j1_input = 0, j2_input = 0;
    char path[KESTRUM_PATH_SIZE];
    kestrum_board *board = NULL;

    /* Without this, a message from an earlier run would be returned again and would keep new ones
       out. */
    failure[0] = 0;
    /* A failure here ends the run, as the later steps need exactly one board and a filled path. */
    if (!expect_code("kestrum_count_boards", kestrum_count_boards(&count), KESTRUM_OK) ||
        !expect_value("the board count", count, 1) ||
        !expect_code("kestrum_describe_board",
                     kestrum_describe_board(0, &vendor, &product, path, sizeof path, &length),
                     KESTRUM_OK))
        return failure;
    expect_value("the vendor ID", vendor, 0x1352);
    expect_value("the product ID", product, 0x0120);
    /* The length includes the terminating zero: a path of 40 characters gives 41. */
    expect_value("the path's length", length, (uint32_t)strlen(path) + 1);

    if (!expect_code("kestrum_open", kestrum_open(0, &board), KESTRUM_OK))
        return failure;
    /* Values are compared only after a successful call; a failure still goes on to the close
       below. */
    if (expect_code("kestrum_read_config",
                    kestrum_read_config(board, &j1_direction, &j2_direction, &pullup), KESTRUM_OK)) {
        expect_value("J1's directions", j1_direction, expected->j1_direction);
        expect_value("J2's directions", j2_direction, expected->j2_direction);
        expect_value("the pull-up byte", pullup, expected->pullup);
    }
    if (expect_code("kestrum_exchange",
                    kestrum_exchange(board, expected->j1_output, expected->j2_output, &j1_input,
                                     &j2_input),
                    KESTRUM_OK)) {
        /* Outputs read back beside driven inputs: direction 0x0F, output 0xA0 and a driven level
           of 0x05 give 0xA5. */
        expect_value("J1's inputs", j1_input, expected->j1_input);
        expect_value("J2's inputs", j2_input, expected->j2_input);
    }
    expect_code("kestrum_close", kestrum_close(&board), KESTRUM_OK);
    /* The calls that follow pass this variable again and count on it being NULL. */
    if (board && !failure[0])
        snprintf(failure, sizeof failure, "kestrum_close left the handle set");
    expect_code("kestrum_close a second time", kestrum_close(&board), KESTRUM_ERROR_CLOSED);
    expect_code("kestrum_exchange after close",
                kestrum_exchange(board, 0, 0, &j1_input, &j2_input), KESTRUM_ERROR_CLOSED);

    /* The same board by its path. */
    if (expect_code("kestrum_open_path", kestrum_open_path(path, &board), KESTRUM_OK)) {
        expect_code("kestrum_exchange by path",
                    kestrum_exchange(board, expected->j1_output, expected->j2_output, &j1_input,
                                     &j2_input),
                    KESTRUM_OK);
        /* Needs no success check: a failed exchange has already recorded its message. */
        expect_value("J1's inputs by path", j1_input, expected->j1_input);
        expect_code("kestrum_close by path", kestrum_close(&board), KESTRUM_OK);
    }
    return failure;
}
