/*
 * Converts device paths between UTF-8 and Windows wide strings; a caller sizes its buffer with
 * device_path_utf8_size before device_path_to_utf8 fills it.
 */
#include "library_paths.h"

#include <windows.h>

#include <cstdlib>

PathChar *device_path_from_utf8(const char *utf8)
{
    // Refusing invalid UTF-8 keeps a mangled path from naming some other device.
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (length <= 0)
        return nullptr;
    // The input length of -1 makes the count include the final NUL: "abc" gives 4, so 8 bytes are
    // allocated.
    wchar_t *path = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * size_t(length)));
    if (path && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, path, length) != length) {
        free(path);
        return nullptr;
    }
    return path;
}

uint32_t device_path_utf8_size(const PathChar *path)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
    return size > 0 ? uint32_t(size) : 0;
}

void device_path_to_utf8(const PathChar *path, char *utf8, uint32_t size)
{
    WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, int(size), nullptr, nullptr);
}
