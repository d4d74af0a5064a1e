#include "library_paths.h"

#include <cstdlib>
#include <cstring>

// Paths are UTF-8 on both sides here.
PathChar *device_path_from_utf8(const char *utf8)
{
    return strdup(utf8);
}

uint32_t device_path_utf8_size(const PathChar *path)
{
    return uint32_t(strlen(path) + 1);
}

void device_path_to_utf8(const PathChar *path, char *utf8, uint32_t size)
{
    memcpy(utf8, path, size);
}
