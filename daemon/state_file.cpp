/*
 * Writes the text to a sibling file named path plus ".new", syncs it, then renames it over the
 * target, which a rename within one directory does in a single step. write_all pushes the bytes
 * out, and replace_file reports the first step that failed.
 */
#include "state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool write_all(int file, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(file, text.data() + done, text.size() - done);
        // A signal before any byte went out is no failure: the same remainder is tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += size_t(written);
    }
    return true;
}

}  // namespace

int replace_file(const std::string &path, const std::string &text)
{
    const std::string fresh = path + ".new";
    const int file = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0)
        return errno;
    int why = 0;
    // A write() that returns 0 sets no errno, so it is cleared here and EIO stands in below.
    errno = 0;
    if (!write_all(file, text) || fsync(file) != 0)
        why = errno ? errno : EIO;
    // An earlier error is kept over one from close().
    if (close(file) != 0 && !why)
        why = errno;
    if (!why && rename(fresh.c_str(), path.c_str()) != 0)
        why = errno;
    if (why) {
        unlink(fresh.c_str());
        return why;
    }
    // The rename itself is kept once the directory is synced.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    return 0;
}
