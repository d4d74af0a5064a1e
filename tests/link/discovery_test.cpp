// Discovery over the simulated HID stack: which devices become boards, in which order.
#include "board_discovery.h"
#include "sim_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Follows next from head and copies each path, so the result keeps the list's order and any
// duplicates and can be compared as a whole.
std::vector<std::wstring> paths_of(const DeviceList &list)
{
    std::vector<std::wstring> paths;
    for (const DeviceNode *node = list.head; node; node = node->next)
        paths.push_back(node->path);
    return paths;
}

// Every probe that opened a device has closed it again, board or not.
void expect_no_probe_left_open(int boards)
{
    EXPECT_EQ(sim_wait_open_handles(0), 0);
    for (int board = 0; board < boards; ++board) {
        // A device that was never opened passes with 0 opens and 0 closes. Counting for each board
        // also names the one whose probe was left open.
        int opens = 0, closes = 0;
        for (const SimEvent &event : sim_record(board)) {
            opens += event.kind == SimEvent::Open;
            closes += event.kind == SimEvent::Close;
        }
        EXPECT_EQ(opens, closes) << "board " << board;
    }
}

TEST(Discovery, KeepsOnlyBoardsInEnumerationOrder)
{
    struct Device { const char *settings; bool listed; };
    // Two product IDs are accepted, 0x0120 and 0x0121, and the table holds the neighbours on both
    // sides, 0x011F and 0x0122. Devices that fail to open or to give their details stand between
    // good ones, so a failure must skip that device and not end the search. The devices at 0, 3
    // and 11 remain.
    const Device devices[] = {
        {"vid=0x1352 pid=0x0121", true},
        {"vid=0x1352 pid=0x0122", false},
        {"vid=0x1234 pid=0x0120", false},
        {"vid=0x1352 pid=0x0120", true},
        {"vid=0x1352 pid=0x0120 noopen=1", false},
        {"vid=0x0000 pid=0x0000", false},
        {"vid=0x1352 pid=0x0120 detail_fail=1", false},
        {"vid=0x1352 pid=0x011F", false},
        {"vid=0x1352 pid=0x0120 size_query=0", false},
        {"vid=0x1352 pid=0x0120 size_query=2", false},
        {"vid=0x2352 pid=0x0121", false},
        {"vid=0x1352 pid=0x0121", true},
    };
    ASSERT_TRUE(sim_start(""));
    std::vector<std::wstring> expected;
    int index = 0;
    for (const Device &device : devices) {
        // The simulator numbers its devices in the order they are added, which lets index stand
        // for the table row in sim_device_path.
        ASSERT_EQ(sim_add_board(device.settings), index);
        if (device.listed)
            expected.push_back(sim_device_path(index));
        ++index;
    }

    DeviceList list;
    EXPECT_EQ(find_boards(list), expected.size());
    EXPECT_EQ(paths_of(list), expected);
    ASSERT_NE(list.tail, nullptr);
    // The tail must be the real last node, since a stale one would break a later append.
    EXPECT_EQ(list.tail->next, nullptr);
    expect_no_probe_left_open(index);
}

TEST(Discovery, ListsEveryBoardWhenThereAreMoreThanFour)
{
    ASSERT_TRUE(sim_start("board\nboard pid=0x0121\nboard\nboard pid=0x0121\nboard\n"));
    DeviceList list;
    EXPECT_EQ(find_boards(list), 5u);
    const std::vector<std::wstring> paths = paths_of(list);
    ASSERT_EQ(paths.size(), 5u);
    for (int board = 0; board < 5; ++board)
        EXPECT_EQ(paths[board], sim_device_path(board));
    expect_no_probe_left_open(5);
}

TEST(Discovery, FindsNothingWithoutDevicesOrWithoutADeviceSet)
{
    ASSERT_TRUE(sim_start(""));
    // A search that finds nothing must leave both ends of the list null, with a device set that is
    // empty here and with none at all below.
    DeviceList empty_stack;
    EXPECT_EQ(find_boards(empty_stack), 0u);
    EXPECT_EQ(empty_stack.head, nullptr);
    EXPECT_EQ(empty_stack.tail, nullptr);

    // With no board server there is no device set at all.
    sim_stop();
    DeviceList no_set;
    EXPECT_EQ(find_boards(no_set), 0u);
    EXPECT_EQ(no_set.head, nullptr);
    EXPECT_EQ(no_set.tail, nullptr);
}

TEST(Discovery, AppendsToWhatTheListAlreadyHolds)
{
    ASSERT_TRUE(sim_start("board\nboard vid=0x1111\nboard pid=0x0121\n"));
    DeviceList list;
    EXPECT_EQ(find_boards(list), 2u);
    // The return value counts what this call found, not the length of the list: it is 2 again
    // although the list then holds 4 nodes. Boards already in the list are added a second time,
    // after the old ones.
    EXPECT_EQ(find_boards(list), 2u);
    const std::vector<std::wstring> expected = {sim_device_path(0), sim_device_path(2),
                                                sim_device_path(0), sim_device_path(2)};
    EXPECT_EQ(paths_of(list), expected);
}

} // namespace
