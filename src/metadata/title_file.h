// The title file that an automation system rewrites whenever the song changes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qv {

// The longest first line we take from a title file, in bytes.
inline constexpr size_t kTitleFileMaxBytes = 199;

// One poll of the title file. The file is first renamed to path + ".tmp" and deleted after it
// has been read, so each title the automation system writes is handed out once, and a file it
// rewrites meanwhile is never half read. The rename's result is not examined: with no file at
// path, a .tmp left from an earlier run (or an earlier poll) is what gets read.
// nullopt when path + ".tmp" cannot be opened or is not a regular file (a symbolic link, even to
// a readable file, a FIFO, a device, a folder): nothing is read or deleted then. Otherwise the
// first line: up to the first '\n' (a '\r' right before it dropped), at most kTitleFileMaxBytes
// bytes and never ending inside a UTF-8 character; "" for an empty file. The .tmp file is gone
// afterwards.
std::optional<std::string> PollTitleFile(const std::string& path);

}  // namespace qv
