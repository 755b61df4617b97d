// Where the control port's token comes from. It is never stored in the settings file and never
// given on the command line (process lists and shell histories show those): it is the first
// line of a file, or the environment. The first of these that is set wins:
//   1. the file named on this run's command line (--control-token-file)
//   2. the environment variable QUORVALET_CONTROL_TOKEN
//   3. the file the settings name ("Control Token File")
// The same order as the server password's: what this very command line names first, then what
// the program was started with, then what was stored. An empty variable counts as not set
// (a service manager's "Environment=QUORVALET_CONTROL_TOKEN=" clears it). None of them: no token,
// and the control port then answers on this machine only (the server refuses other addresses).
#pragma once

#include <optional>
#include <string>

namespace qv {

inline constexpr const char* kControlTokenEnvironment = "QUORVALET_CONTROL_TOKEN";

// The token ("" for none), or nullopt with one line in `error` when a named file cannot be
// read or holds no usable token: the operator asked for that file, and a port they believe
// locked must not open without one. A token is one word of printable ASCII (no blanks),
// since it travels in an Authorization header; a line break at the end of the line is not
// part of it.
std::optional<std::string> ChooseControlToken(const std::optional<std::string>& fileOption,
                                              const std::string& storedFile, std::string& error);

}  // namespace qv
