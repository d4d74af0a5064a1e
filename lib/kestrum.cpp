// The C API over the board link: handles, error codes and the board's commands.
#include "kestrum.h"

#include "board_commands.h"
#include "board_discovery.h"
#include "library_paths.h"

#include <cstdlib>
#include <cstring>
#include <new>

// Callers size their name buffers by the public constant and the link by its own, so the build
// stops if one is changed without the other.
static_assert(KESTRUM_NAME_SIZE == BOARD_NAME_SIZE, "kestrum.h's name size is the link's");

struct kestrum_board {
    BoardConnection connection;
    bool connected;   // false once kestrum_write_config has closed the connection
};

// A snapshot of one search: indexes into it keep naming the same boards until kestrum_free_list,
// whatever is plugged in or out meanwhile.
struct kestrum_board_list {
    DeviceList devices;
    uint32_t count;
};

namespace {

// The node of board number in list, or null when there are fewer boards.
const DeviceNode *board_node(const DeviceList &list, uint32_t number)
{
    // Numbers start at 0, and running off the end gives null: with two boards, number 1 takes one
    // step to the second, and number 2 takes two steps to null.
    const DeviceNode *node = list.head;
    for (uint32_t i = 0; node && i < number; ++i)
        node = node->next;
    return node;
}

// Opens the board at path into a new handle, for this program alone. A device that turns out to
// be no board is closed again before anything is sent to it.
int open_board(const PathChar *path, kestrum_board **board)
{
    // malloc with placement new lets a lack of memory come back as an error code rather than as an
    // exception crossing the C API. The handle must therefore be ended by an explicit destructor
    // call and free(), as here and in kestrum_close, never by delete.
    void *memory = malloc(sizeof(kestrum_board));
    if (!memory)
        return KESTRUM_ERROR_OUT_OF_MEMORY;
    kestrum_board *opened = new (memory) kestrum_board;
    int result = KESTRUM_OK;
    if (!open_connection(opened->connection, path, OPEN_EXCLUSIVE)) {
        switch (opened->connection.open_failure) {
        case OPEN_NO_ACCESS:
            result = KESTRUM_ERROR_NO_ACCESS;
            break;
        case OPEN_IN_USE:
            result = KESTRUM_ERROR_IN_USE;
            break;
        case OPEN_NO_MEMORY:
            result = KESTRUM_ERROR_OUT_OF_MEMORY;
            break;
        case OPEN_NO_DEVICE:
            result = KESTRUM_ERROR_NO_SUCH_BOARD;
            break;
        default:
            result = KESTRUM_ERROR_OPEN_FAILED;
        }
    } else if (!is_board(opened->connection.vendor_id, opened->connection.product_id)) {
        // The IDs are known only once the device is open, so this check can't come earlier.
        result = KESTRUM_ERROR_NO_SUCH_BOARD;
    }
    // Every failure ends here, with the caller's *board left as it was.
    if (result != KESTRUM_OK) {
        opened->~kestrum_board();
        free(memory);
        return result;
    }
    // Placement new leaves this field unset, so it has to be set before the handle is given out.
    opened->connected = true;
    *board = opened;
    return KESTRUM_OK;
}

// Writes what a node of a list tells: its IDs and its path in UTF-8.
int describe_node(const DeviceNode *node, uint32_t *vendor_id, uint32_t *product_id, char *path,
                  uint32_t path_size, uint32_t *path_length)
{
    if (!node)
        return KESTRUM_ERROR_NO_SUCH_BOARD;
    const uint32_t needed = device_path_utf8_size(node->path);
    if (!needed)
        return KESTRUM_ERROR_OUT_OF_MEMORY;
    // Written before the size is checked, so a caller can ask with a null path and size 0, get
    // KESTRUM_ERROR_BUFFER_TOO_SMALL and learn the size to allocate. If 20 is needed, 19 is
    // refused and 20 is enough. The IDs are written only on success.
    if (path_length)
        *path_length = needed;
    if (path_size < needed)
        return KESTRUM_ERROR_BUFFER_TOO_SMALL;
    device_path_to_utf8(node->path, path, needed);
    *vendor_id = node->vendor_id;
    *product_id = node->product_id;
    return KESTRUM_OK;
}

// KESTRUM_OK when board can take a command now.
int usable(const kestrum_board *board)
{
    // A null handle and one used up by kestrum_write_config give the same answer.
    return board && board->connected ? KESTRUM_OK : KESTRUM_ERROR_CLOSED;
}

}  // namespace

int KESTRUM_CALL kestrum_version(uint32_t *major, uint32_t *minor, uint32_t *patch)
{
    if (!major || !minor || !patch)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    *major = KESTRUM_VERSION_MAJOR;
    *minor = KESTRUM_VERSION_MINOR;
    *patch = KESTRUM_VERSION_PATCH;
    return KESTRUM_OK;
}

const char *KESTRUM_CALL kestrum_error_text(int code)
{
    // The texts are string literals, so the caller must not free them. A code without a case falls
    // out of the switch to the last return.
    switch (code) {
    case KESTRUM_OK:
        return "done";
    case KESTRUM_ERROR_INVALID_ARGUMENT:
        return "an output pointer is NULL or a value is out of range";
    case KESTRUM_ERROR_NO_SUCH_BOARD:
        return "there is no such board";
    case KESTRUM_ERROR_OPEN_FAILED:
        return "the board could not be opened";
    case KESTRUM_ERROR_NO_ANSWER:
        return "the board did not answer";
    case KESTRUM_ERROR_CLOSED:
        return "the board's handle is closed";
    case KESTRUM_ERROR_BUFFER_TOO_SMALL:
        return "the buffer is too small for the device path";
    case KESTRUM_ERROR_OUT_OF_MEMORY:
        return "out of memory";
    case KESTRUM_ERROR_NO_ACCESS:
        return "no permission to read and write the board";
    case KESTRUM_ERROR_IN_USE:
        return "the board is in use by another program";
    }
    return "unknown error code";
}

int KESTRUM_CALL kestrum_count_boards(uint32_t *count)
{
    if (!count)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    // The search is made afresh and dropped on return, so the count holds for this moment only. To
    // go through the boards by a stable index, use kestrum_list_boards.
    DeviceList list;
    *count = find_boards(list);
    return KESTRUM_OK;
}

int KESTRUM_CALL kestrum_describe_board(uint32_t number, uint32_t *vendor_id,
                                        uint32_t *product_id, char *path, uint32_t path_size,
                                        uint32_t *path_length)
{
    // A null path is allowed only with size 0, which describe_node refuses before it would write
    // to the path.
    if (!vendor_id || !product_id || (!path && path_size))
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    DeviceList list;
    find_boards(list);
    return describe_node(board_node(list, number), vendor_id, product_id, path, path_size,
                         path_length);
}

int KESTRUM_CALL kestrum_list_boards(kestrum_board_list **list, uint32_t *count)
{
    if (!list || !count)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    void *memory = malloc(sizeof(kestrum_board_list));
    if (!memory)
        return KESTRUM_ERROR_OUT_OF_MEMORY;
    kestrum_board_list *made = new (memory) kestrum_board_list;
    // An empty list is still a success: count is 0, and the list has to be freed like any other.
    made->count = find_named_boards(made->devices);
    *list = made;
    *count = made->count;
    return KESTRUM_OK;
}

int KESTRUM_CALL kestrum_describe_listed(const kestrum_board_list *list, uint32_t index,
                                         uint32_t *vendor_id, uint32_t *product_id, char *path,
                                         uint32_t path_size, uint32_t *path_length)
{
    // kestrum_free_list sets the caller's pointer to null, so a freed list passed again through
    // that variable is answered as closed.
    if (!list)
        return KESTRUM_ERROR_CLOSED;
    if (!vendor_id || !product_id || (!path && path_size))
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    return describe_node(board_node(list->devices, index), vendor_id, product_id, path,
                         path_size, path_length);
}

int KESTRUM_CALL kestrum_listed_name(const kestrum_board_list *list, uint32_t index, char *name,
                                     uint32_t name_size)
{
    if (!list)
        return KESTRUM_ERROR_CLOSED;
    if (!name)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    const DeviceNode *node = board_node(list->devices, index);
    if (!node)
        return KESTRUM_ERROR_NO_SUCH_BOARD;
    // The terminating zero counts: a name of 4 characters needs a buffer of 5. Nothing is written
    // to a smaller one.
    const size_t needed = strlen(node->name) + 1;
    if (name_size < needed)
        return KESTRUM_ERROR_BUFFER_TOO_SMALL;
    memcpy(name, node->name, needed);
    return KESTRUM_OK;
}

int KESTRUM_CALL kestrum_free_list(kestrum_board_list **list)
{
    if (!list)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    if (!*list)
        return KESTRUM_ERROR_CLOSED;
    // The caller's pointer is cleared before the memory goes, so a second call with the same
    // variable gets KESTRUM_ERROR_CLOSED. Other copies of the pointer are not cleared and must not
    // be used.
    kestrum_board_list *freeing = *list;
    *list = nullptr;
    freeing->~kestrum_board_list();
    free(freeing);
    return KESTRUM_OK;
}

int KESTRUM_CALL kestrum_open(uint32_t number, kestrum_board **board)
{
    if (!board)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    // The number is a position in this new search, not in the one an earlier kestrum_count_boards
    // made. list must outlive open_board, which is given the path held in its node.
    DeviceList list;
    find_boards(list);
    const DeviceNode *node = board_node(list, number);
    if (!node)
        return KESTRUM_ERROR_NO_SUCH_BOARD;
    const int result = open_board(node->path, board);
    // Listed a moment ago: a board that is no longer there is one that failed to open.
    return result == KESTRUM_ERROR_NO_SUCH_BOARD ? KESTRUM_ERROR_OPEN_FAILED : result;
}

int KESTRUM_CALL kestrum_open_path(const char *path, kestrum_board **board)
{
    if (!path || !board)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    PathChar *device_path = device_path_from_utf8(path);
    // A path that can't be converted is reported like one that leads to no board.
    if (!device_path)
        return KESTRUM_ERROR_NO_SUCH_BOARD;
    // Unlike the opens by number and name, no search came first here, so
    // KESTRUM_ERROR_NO_SUCH_BOARD is passed on unchanged. The converted path belongs to this
    // function and is freed whatever the result.
    const int result = open_board(device_path, board);
    free(device_path);
    return result;
}

int KESTRUM_CALL kestrum_open_name(const char *name, kestrum_board **board)
{
    if (!name || !board)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    DeviceList list;
    find_named_boards(list);
    // The first node with exactly this name wins, upper and lower case being distinct. An empty
    // name matches no node, so the walk runs to the end and reports no such board.
    const DeviceNode *node = list.head;
    while (node && (!*name || strcmp(node->name, name) != 0))
        node = node->next;
    if (!node)
        return KESTRUM_ERROR_NO_SUCH_BOARD;
    const int result = open_board(node->path, board);
    // Listed a moment ago: a board that is no longer there is one that failed to open.
    return result == KESTRUM_ERROR_NO_SUCH_BOARD ? KESTRUM_ERROR_OPEN_FAILED : result;
}

int KESTRUM_CALL kestrum_read_config(kestrum_board *board, uint32_t *j1_direction,
                                     uint32_t *j2_direction, uint32_t *pullup)
{
    // The handle is checked before the arguments, so a closed one gives KESTRUM_ERROR_CLOSED even
    // when the pointers are null too.
    if (const int closed = usable(board))
        return closed;
    if (!j1_direction || !j2_direction || !pullup)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    // Read into locals first, so that a board that doesn't answer leaves the caller's three values
    // untouched.
    uint32_t j1 = 0, j2 = 0, pull = 0;
    if (!read_config(board->connection, j1, j2, pull))
        return KESTRUM_ERROR_NO_ANSWER;
    *j1_direction = j1;
    *j2_direction = j2;
    *pullup = pull;
    return KESTRUM_OK;
}

int KESTRUM_CALL kestrum_write_config(kestrum_board *board, uint32_t j1_direction,
                                      uint32_t j2_direction, uint32_t pullup)
{
    if (const int closed = usable(board))
        return closed;
    // Refused before the handle is given up: after a value such as 0x100 the board can still take
    // commands.
    if (j1_direction > 0xFF || j2_direction > 0xFF || pullup > 0xFF)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    // Cleared before the write, so the handle takes no further command whether the write succeeds
    // or not. It still has to go to kestrum_close to be freed, and the board must be opened again
    // for the next command.
    board->connected = false;
    return write_config(board->connection, j1_direction, j2_direction, pullup)
               ? KESTRUM_OK
               : KESTRUM_ERROR_NO_ANSWER;
}

int KESTRUM_CALL kestrum_exchange(kestrum_board *board, uint32_t j1_output, uint32_t j2_output,
                                  uint32_t *j1_input, uint32_t *j2_input)
{
    if (const int closed = usable(board))
        return closed;
    // J2 has four lines, so its output ends at 0x0F while J1 takes a whole byte: 0x10 is valid for
    // J1 and refused for J2.
    if (j1_output > 0xFF || j2_output > 0x0F || !j1_input || !j2_input)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    uint32_t j1 = 0, j2 = 0;
    // Outputs and inputs travel in the same call, so there is no reading the inputs without also
    // giving output levels.
    if (!poll_ports(board->connection, j1_output, j2_output, j1, j2))
        return KESTRUM_ERROR_NO_ANSWER;
    *j1_input = j1;
    *j2_input = j2;
    return KESTRUM_OK;
}

int KESTRUM_CALL kestrum_close(kestrum_board **board)
{
    if (!board)
        return KESTRUM_ERROR_INVALID_ARGUMENT;
    if (!*board)
        return KESTRUM_ERROR_CLOSED;
    kestrum_board *closing = *board;
    *board = nullptr;
    // Reached also after kestrum_write_config, as connected is not looked at here. The connection
    // must be closed before the destructor and free() take away the memory it lives in.
    close_connection(closing->connection);
    closing->~kestrum_board();
    free(closing);
    return KESTRUM_OK;
}
