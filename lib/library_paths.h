// Device paths between the library's UTF-8 and the board link's own form: the platform's part.
#pragma once

#include "path_char.h"

#include <cstdint>

// The link's form of a UTF-8 path, allocated with malloc for the caller to free; null when it
// is not valid UTF-8 or there is no memory.
PathChar *device_path_from_utf8(const char *utf8);
// The bytes that path takes in UTF-8 with its final NUL; 0 when it can't be converted.
uint32_t device_path_utf8_size(const PathChar *path);
// Writes path in UTF-8 with its NUL into utf8, which holds device_path_utf8_size(path) bytes.
void device_path_to_utf8(const PathChar *path, char *utf8, uint32_t size);
