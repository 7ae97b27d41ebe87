#pragma once
// Files read whole and files replaced whole: a reader never sees half a
// file, and a crash or a full disk never leaves one behind.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ombrix::file {

// The directory part of a path: "" for a bare name, "/" for a file in the root.
std::string parent_of(const std::string& path);

// Creates the directory and any missing parents. Gives 0 or the errno of the
// component that is really in the way.
int make_dirs(const std::string& dir);

// The whole content of a regular file of at most `limit` bytes, or the errno
// of the failure. Anything else fails at once rather than blocking or
// growing without end: a FIFO or a device (EINVAL), a file past the limit
// (EFBIG).
Result<std::string, int> read_whole(const std::string& path,
                                    std::size_t limit = std::numeric_limits<std::size_t>::max());

// Replaces the file at `path` with `text`, or gives the errno of the failure.
// The text goes to a new file beside the target, reaches the disk, and only
// then takes the target's name; the directory is synced after. A symbolic
// link at `path` stays a link (the file it points to is replaced), and the
// permissions of the file replaced are kept.
int replace(const std::string& path, std::string_view text);

// Removes the temporary files that replacements of `path` by processes that
// have ended left behind (a crash between creating and renaming one). Those
// of a running process, this one included, may still be in use and stay.
void clear_stale_temporaries(const std::string& path);

}  // namespace ombrix::file
