// Replacing a small file whole, so that a reader never sees half of it and nothing planted at
// its place is followed.
//
// The bytes go to a new file beside the target (same folder, a name that starts with '.' and
// the target's name), created with O_CREAT | O_EXCL | O_NOFOLLOW: an existing file or symbolic
// link of that name makes the attempt take another name, it is never opened. The new file is
// then renamed over the target. rename(2) replaces the target's directory entry itself: a
// symbolic link there is replaced, never followed, so a link planted at the target cannot
// make the program write some other file. On any failure the temporary file is removed and
// the target is left as it was.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qv {

// Writes `bytes` as the file `path` (mode `mode`, less the umask), as above. Returns 0, or the
// errno of the step that failed.
int ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// Creates the folder `path` and any missing folders above it, each new one with mode 0700
// (the mode the XDG base directories ask for a user's state); existing ones are left as they
// are. Returns 0, or the errno of the step that failed.
int MakeFolders(const std::string& path);

}  // namespace qv
