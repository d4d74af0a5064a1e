/* libkestrum: the kestrum USB I/O board (ports J1, eight lines, and J2, four lines) from a
 * program of the user's own, in plain C for C, C++ and any foreign-function interface.
 *
 * Every function but kestrum_error_text returns a kestrum error code, KESTRUM_OK (0) on
 * success; an output parameter is written only on success. On Windows the functions use the
 * calling convention of the Windows API (WINAPI: stdcall on x86) and kestrum.dll exports them by
 * their undecorated names, so VBA's Declare, C#'s DllImport and Python's ctypes.WinDLL call it
 * as they call the system's DLLs. On Linux the library is libkestrum.so.1 (pkg-config kestrum).
 *
 * Handles: kestrum_open and kestrum_open_path give a pointer to a board handle that the caller
 * owns until it passes the pointer's address to kestrum_close, which frees the handle and sets
 * the caller's pointer to NULL. A NULL handle is a closed board: any function given one returns
 * KESTRUM_ERROR_CLOSED, so closing twice through the same variable, or using it after close,
 * is an error and not a crash. A copy of the pointer kept after close is freed memory, as with
 * fclose; keep one variable per handle.
 *
 * Threads: the library keeps no state of its own between calls, and any function may be called
 * from any number of threads at once: what the platform's HID library shares between threads
 * (its enumeration and its error state) is taken by one call at a time inside the library.
 * One handle is used from one thread at a time; exchanges on handles of different boards run
 * side by side.
 *
 * One program per board: kestrum_open and kestrum_open_path open a board for this program
 * alone. While another program has it open (kestrum-cli, a program of the library's, the
 * kestrum panel), the open fails with KESTRUM_ERROR_IN_USE, and while this program has it open
 * theirs fail: two programs on one board would take each other's replies.
 *
 * Board numbers count the attached boards from 0 in the order the platform enumerates them,
 * afresh at each call: a board plugged or unplugged between two calls moves the numbers. The
 * device path names one board for as long as it stays plugged in. A board's name stays the
 * same from plug to plug (see kestrum_listed_name).
 */
#ifndef KESTRUM_H
#define KESTRUM_H

#include <stdint.h>

#ifdef _WIN32
#define KESTRUM_CALL __stdcall
#if defined(KESTRUM_BUILDING_DLL)
#define KESTRUM_API __declspec(dllexport)
#elif defined(KESTRUM_STATIC)
#define KESTRUM_API
#else
#define KESTRUM_API __declspec(dllimport)
#endif
#else
#define KESTRUM_CALL
#define KESTRUM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, as kestrum_version reports it. */
#define KESTRUM_VERSION_MAJOR 1
#define KESTRUM_VERSION_MINOR 0
#define KESTRUM_VERSION_PATCH 0

/* A path buffer's size in bytes that holds a board's device path, UTF-8 with its final NUL, on
 * the platforms seen so far; kestrum_describe_board tells the size of any longer one. */
#define KESTRUM_PATH_SIZE 512

/* A name buffer's size in bytes that holds any board's name with its final NUL. */
#define KESTRUM_NAME_SIZE 128

/* The error codes. */
#define KESTRUM_OK 0                      /* done */
#define KESTRUM_ERROR_INVALID_ARGUMENT 1  /* a NULL output pointer, or a value out of range */
#define KESTRUM_ERROR_NO_SUCH_BOARD 2     /* no board of that number, or the path is no board */
#define KESTRUM_ERROR_OPEN_FAILED 3       /* the board is there but could not be opened */
#define KESTRUM_ERROR_NO_ANSWER 4         /* the board did not answer: unplugged, or it failed the exchange */
#define KESTRUM_ERROR_CLOSED 5            /* the handle is NULL, or its connection was closed by kestrum_write_config */
#define KESTRUM_ERROR_BUFFER_TOO_SMALL 6  /* the path buffer is too small; the size needed is reported */
#define KESTRUM_ERROR_OUT_OF_MEMORY 7     /* the library could not allocate what it needed */
#define KESTRUM_ERROR_NO_ACCESS 8         /* the board is there but this user may not read and write it */
#define KESTRUM_ERROR_IN_USE 9            /* another program has the board open */

/* An open board. Opaque: only a pointer to it is ever used. */
typedef struct kestrum_board kestrum_board;

/* Writes the library's version (KESTRUM_VERSION_MAJOR.MINOR.PATCH of the build). */
KESTRUM_API int KESTRUM_CALL kestrum_version(uint32_t *major, uint32_t *minor, uint32_t *patch);

/* The English text of an error code, a static NUL-terminated string that is never NULL; an
 * unknown code gives "unknown error code". */
KESTRUM_API const char *KESTRUM_CALL kestrum_error_text(int code);

/* Writes the number of boards attached now (0 when there is none). */
KESTRUM_API int KESTRUM_CALL kestrum_count_boards(uint32_t *count);

/* The boards attached at one moment, from one enumeration, so that their numbers don't move
 * between the calls that read them. Opaque: only a pointer to it is ever used. */
typedef struct kestrum_board_list kestrum_board_list;

/* Lists the boards attached now into a new list, which the caller frees with kestrum_free_list,
 * and writes how many it holds (entries 0 to count - 1, in the order board numbers count). */
KESTRUM_API int KESTRUM_CALL kestrum_list_boards(kestrum_board_list **list, uint32_t *count);

/* Describes entry index of a list as kestrum_describe_board describes a board; open it with
 * kestrum_open_path and the path. KESTRUM_ERROR_NO_SUCH_BOARD past the last entry,
 * KESTRUM_ERROR_CLOSED for a NULL list. */
KESTRUM_API int KESTRUM_CALL kestrum_describe_listed(const kestrum_board_list *list,
                                                     uint32_t index, uint32_t *vendor_id,
                                                     uint32_t *product_id, char *path,
                                                     uint32_t path_size, uint32_t *path_length);

/* Writes the name of entry index of a list, ASCII with a final NUL, into name (name_size bytes;
 * KESTRUM_NAME_SIZE is always enough). A name stays the same for a board from plug to plug:
 * its USB serial number string when it reports a non-empty one, else where it is plugged in:
 * on Linux "usb-" and the USB port path (usb-1-1.2, the same for whatever board is plugged into
 * that port, after a replug or a reboot), on Windows "hid-" and the HID device instance's part
 * of the device path, which Windows makes from the USB port for a device without a serial
 * number. Any byte but ASCII letters, digits, '-', '_' and '.' (and a '.' at the start) is
 * written %XX, so that a name is one level of an MQTT topic and a file name as it stands; a
 * longer one is cut and ends in '~' and eight hex digits of a hash of the whole. Two boards
 * with the same serial number have the same name. KESTRUM_ERROR_BUFFER_TOO_SMALL when the name
 * does not fit, KESTRUM_ERROR_NO_SUCH_BOARD past the last entry, KESTRUM_ERROR_CLOSED for a
 * NULL list. */
KESTRUM_API int KESTRUM_CALL kestrum_listed_name(const kestrum_board_list *list, uint32_t index,
                                                 char *name, uint32_t name_size);

/* Frees the list that *list holds and sets *list to NULL; KESTRUM_ERROR_CLOSED when it is NULL
 * already. */
KESTRUM_API int KESTRUM_CALL kestrum_free_list(kestrum_board_list **list);

/* Describes board number: its USB vendor and product ID and its device path, UTF-8 with a
 * final NUL, into path (path_size bytes; KESTRUM_PATH_SIZE is enough). path_length, when not
 * NULL, receives the bytes the path needs with its NUL, also with KESTRUM_ERROR_BUFFER_TOO_SMALL
 * (path may be NULL with path_size 0 to ask only that). */
KESTRUM_API int KESTRUM_CALL kestrum_describe_board(uint32_t number, uint32_t *vendor_id,
                                                    uint32_t *product_id, char *path,
                                                    uint32_t path_size, uint32_t *path_length);

/* Opens board number, for this program alone, and writes its new handle to *board;
 * KESTRUM_ERROR_IN_USE while another program has it open. */
KESTRUM_API int KESTRUM_CALL kestrum_open(uint32_t number, kestrum_board **board);

/* Opens the board at a device path (UTF-8, as kestrum_describe_board gives it), for this
 * program alone, and writes its new handle to *board; KESTRUM_ERROR_NO_SUCH_BOARD when the path
 * names no board (the IDs are those of the device opened, which is closed again unused). */
KESTRUM_API int KESTRUM_CALL kestrum_open_path(const char *path, kestrum_board **board);

/* Opens the board of that name (as kestrum_listed_name gives it), for this program alone, and
 * writes its new handle to *board; KESTRUM_ERROR_NO_SUCH_BOARD when no board attached has that
 * name, and the first in the list's order when two have. */
KESTRUM_API int KESTRUM_CALL kestrum_open_name(const char *name, kestrum_board **board);

/* Reads the configuration in effect: the line directions of J1 (8 bits) and J2 (bits 0 to 3
 * are its lines), a set bit making the line an input, and the pull-up byte, whose bit 0 is 0
 * for pull-ups on and 1 for off. */
KESTRUM_API int KESTRUM_CALL kestrum_read_config(kestrum_board *board, uint32_t *j1_direction,
                                                 uint32_t *j2_direction, uint32_t *pullup);

/* Writes a configuration (each value 0 to 0xFF, as kestrum_read_config gives them). The board
 * takes it only after it has been unplugged and plugged in again, and writing ends the
 * handle's connection whatever the result: afterwards every call on the handle but
 * kestrum_close returns KESTRUM_ERROR_CLOSED. Close it, replug the board, and open it again. */
KESTRUM_API int KESTRUM_CALL kestrum_write_config(kestrum_board *board, uint32_t j1_direction,
                                                  uint32_t j2_direction, uint32_t pullup);

/* One port exchange: sends the output levels of J1 (0 to 0xFF) and J2 (0 to 0x0F) and writes
 * the input levels the board answers with. Input reports waiting from before (a reply that came
 * too late for an earlier call) are discarded first, so the reply is this command's. It waits
 * for the reply at most two seconds on Windows, one second on Linux, however many other reports
 * come meanwhile (a signal does not cut the wait short); an unplug, or a board that gives no
 * reply in that time, ends it with KESTRUM_ERROR_NO_ANSWER. Writing the command waits at most
 * two seconds on Windows; on Linux the kernel bounds it: a board that takes no output report
 * fails the write after the USB stack's own time-out, about five seconds, which nothing can cut
 * shorter (measured 5.1 s on Debian 12's kernel). The same holds for kestrum_read_config and
 * kestrum_write_config. */
KESTRUM_API int KESTRUM_CALL kestrum_exchange(kestrum_board *board, uint32_t j1_output,
                                              uint32_t j2_output, uint32_t *j1_input,
                                              uint32_t *j2_input);

/* Closes the board that *board holds, frees the handle and sets *board to NULL;
 * KESTRUM_ERROR_CLOSED when *board is already NULL. */
KESTRUM_API int KESTRUM_CALL kestrum_close(kestrum_board **board);

#ifdef __cplusplus
}
#endif

#endif
