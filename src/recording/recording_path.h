// Where a recording's files go: the file name pattern turned into a path for the moment a file
// begins, and the numbered names tried when that path is taken. Pure functions (apart from
// reading where the home folder is), so the names are tested without a disk or a thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kDefaultRecordingPattern = "~/Music/{name}/%Y-%m-%d_%H-%M-%S.aac";

// The stream name as a single path component: every '/' (and a NUL, which would cut the path
// short) becomes '_', so does a leading '.' (no "..", no hidden folder); empty gives "stream".
std::string RecordingNameComponent(std::string_view streamName);

// The path a pattern gives for a file beginning at localTime: "{name}" is the stream name and
// "{output}" the output's (empty: "main", output 1 of a stream with one output), each made a
// single path component. A '%' that comes from a name is never read as a strftime code. home
// replaces a leading "~/"'s '~'.
std::string ExpandRecordingPattern(std::string_view pattern, std::string_view streamName,
                                   const std::tm& localTime, std::string_view home,
                                   std::string_view outputName = {});

// The n-th other name for a path whose name is taken: "-n" before the file name's extension
// ("a/b.aac" -> "a/b-1.aac"; "a/b" -> "a/b-1"; a leading dot does not start an extension).
// n = 0 gives the path itself.
std::string NumberedRecordingPath(std::string_view path, int n);

// The home folder a leading "~/" stands for: $HOME, else the password database's entry; empty
// when neither gives one.
std::string RecordingHomeFolder();

}  // namespace qv
