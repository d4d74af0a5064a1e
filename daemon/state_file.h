// The daemon's state files (the Modbus units, the counts): each written whole as a new file
// beside the old one, synced and renamed over it, so that a crash or a full disk leaves the old
// file whole.
#pragma once

#include <string>

// Replaces path's contents with text, the rename synced with its directory; 0, or the errno of
// the step that failed (the new file is then removed and the old one left).
int replace_file(const std::string &path, const std::string &text);
