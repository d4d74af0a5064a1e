/*
 * Recognises boards by their USB IDs and collects them in a linked list whose nodes own copies of
 * their paths, freed with the list.
 */
#include "board_discovery.h"

#include "board_transport.h"

#include <cstdlib>

bool is_board(uint16_t vendor_id, uint16_t product_id)
{
    if (vendor_id != BOARD_VENDOR_ID)
        return false;
    for (uint16_t product : BOARD_PRODUCT_IDS)
        if (product_id == product)
            return true;
    return false;
}

bool append_board(DeviceList &list, const PathChar *device_path, uint16_t vendor_id,
                  uint16_t product_id, const char *name)
{
    DeviceNode *node = static_cast<DeviceNode *>(malloc(sizeof(DeviceNode)));
    PathChar *path = copy_device_path(device_path);
    // free accepts null, so one branch undoes whichever allocation succeeded, before the list is
    // touched.
    if (!node || !path) {
        free(node);
        free(path);
        return false;
    }
    node->next = nullptr;
    node->path = path;
    node->vendor_id = vendor_id;
    node->product_id = product_id;
    size_t length = 0;
    // Stops one short of the array so that the NUL fits; a null name gives an empty one.
    for (; name && name[length] && length + 1 < sizeof node->name; ++length)
        node->name[length] = name[length];
    node->name[length] = '\0';
    if (list.tail)
        list.tail->next = node;
    else
        list.head = node;
    list.tail = node;
    return true;
}

DeviceList::~DeviceList()
{
    DeviceNode *node = head;
    while (node) {
        // Read before the node that holds it is freed.
        DeviceNode *next = node->next;
        free(node->path);
        free(node);
        node = next;
    }
    head = tail = nullptr;
}
