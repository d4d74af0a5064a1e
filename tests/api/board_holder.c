/* A program of a user's own that holds a board through kestrum.dll, as the tests of one
 * program per board need one beside them: it opens board NUMBER and exchanges J1 0x5A, J2 0x05
 * every 20 ms for HOLD_MS milliseconds (0: until it is ended), then closes it.
 *   board_holder NUMBER HOLD_MS
 * The exit code is the open's error code, or that of the first exchange that failed; 0 when
 * it held the board to the end. */
#include "kestrum.h"

#include <stdlib.h>
#include <windows.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    const uint32_t number = (uint32_t)strtoul(argv[1], NULL, 0);
    const DWORD hold_ms = (DWORD)strtoul(argv[2], NULL, 0);
    kestrum_board *board = NULL;
    int code = kestrum_open(number, &board);
    const DWORD started = GetTickCount();
    while (code == KESTRUM_OK && (hold_ms == 0 || GetTickCount() - started < hold_ms)) {
        uint32_t j1 = 0, j2 = 0;
        code = kestrum_exchange(board, 0x5A, 0x05, &j1, &j2);
        Sleep(20);
    }
    kestrum_close(&board);
    return code;
}
