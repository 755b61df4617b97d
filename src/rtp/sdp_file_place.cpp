/*
 * Chooses the path of the SDP file in two steps: OfProcess takes a snapshot of the variables, home
 * and working folder, and ResolveSdpFilePlace decides from that snapshot alone, without asking the
 * system again. A configured path wins, then the state directory, then the per-user state folder.
 */
#include "rtp/sdp_file_place.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qv {

namespace {

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so an empty HOME still leads to the password database.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> PasswordDatabaseHome() {
  // sysconf gives -1 when it has no limit to report; 16384 bytes then serve. The strings of entry
  // live in this buffer, so the folder is returned as a copy.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// "a" + "/" + "b", without doubling a slash the first part ends with.
std::string Join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.ends_with('/')) path += '/';
  return path + std::string(name);
}

}  // namespace

SdpFileEnvironment SdpFileEnvironment::OfProcess() {
  SdpFileEnvironment environment;
  environment.stateDirectory = Variable("STATE_DIRECTORY");
  environment.xdgStateHome = Variable("XDG_STATE_HOME");
  environment.home = Variable("HOME");
  if (!environment.home) environment.home = PasswordDatabaseHome();
  // With the error code, a working folder that was deleted does not throw; workingFolder stays
  // empty and a relative configured path is later returned unchanged.
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (!ec) environment.workingFolder = here.string();
  return environment;
}

SdpFilePlace ResolveSdpFilePlace(std::string_view configured, const SdpFileEnvironment& environment) {
  const std::string home = environment.home.value_or("/");
  if (!configured.empty()) {
    // Only "~/" is expanded: with home "/home/op", "~/a.sdp" becomes "/home/op/a.sdp", while
    // "~op/a.sdp" counts as relative.
    if (configured.starts_with("~/")) return {Join(home, configured.substr(2)), false};
    if (configured.starts_with('/') || environment.workingFolder.empty()) return {std::string(configured), false};
    return {Join(environment.workingFolder, configured), false};
  }
  if (environment.stateDirectory) {
    // Several folders are separated by ':'; the first is this program's main one.
    const std::string first = environment.stateDirectory->substr(0, environment.stateDirectory->find(':'));
    // A first entry that is not absolute is passed over, and the per-user folder below is used
    // instead.
    if (first.starts_with('/')) return {Join(first, kSdpFileName), false};
  }
  std::string stateHome;
  if (environment.xdgStateHome && environment.xdgStateHome->starts_with('/')) {
    stateHome = *environment.xdgStateHome;
  } else {
    stateHome = Join(home, ".local/state");
  }
  return {Join(Join(stateHome, kStateFolderName), kSdpFileName), true};
}

}  // namespace qv
