// Where a multicast stream's SDP file goes: one defined place, whatever folder the program was
// started from (a service starts in "/", which nobody may write). The first that applies:
//   1. the path the operator gave (--sdp-file, the "SDP File" setting); "~/" at its start is
//      the home folder, and a relative path is taken from the working folder at the start;
//   2. $STATE_DIRECTORY/multicast.sdp: the state folder a service manager made for the
//      program (systemd's StateDirectory=; of several, the first). A service instance thus
//      gets a file of its own, beside no other instance's;
//   3. $XDG_STATE_HOME/quorvalet-encoder/multicast.sdp, when XDG_STATE_HOME is an absolute
//      path (the XDG base directories say to ignore a relative one);
//   4. ~/.local/state/quorvalet-encoder/multicast.sdp, the XDG default.
// In cases 3 and 4 the missing folders are made, mode 0700; a folder the operator named must
// exist, as the service manager's does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kSdpFileName = "multicast.sdp";
// The program's folder under the XDG state folder.
inline constexpr std::string_view kStateFolderName = "quorvalet-encoder";

struct SdpFilePlace {
  std::string path;
  bool makeFolders = false;  // create the missing folders of path before writing

  friend bool operator==(const SdpFilePlace&, const SdpFilePlace&) = default;
};

// What the place depends on besides the operator's path: the environment and the working
// folder. nullopt: the variable is not set (an empty one counts as not set).
struct SdpFileEnvironment {
  std::optional<std::string> stateDirectory;  // $STATE_DIRECTORY
  std::optional<std::string> xdgStateHome;    // $XDG_STATE_HOME
  std::optional<std::string> home;            // $HOME, else the password database's entry
  std::string workingFolder;                  // for a relative path

  // The process's own, read now.
  static SdpFileEnvironment OfProcess();
};

// configured: the operator's path, "" when none was given.
SdpFilePlace ResolveSdpFilePlace(std::string_view configured, const SdpFileEnvironment& environment);

}  // namespace qv
