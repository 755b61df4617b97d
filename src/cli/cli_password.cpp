/*
 * Picks one password out of up to four sources and reports which one supplied it. ChooseSecret
 * tries them in a fixed order and returns at the first that answers, and an empty string counts as
 * an answer. The other two public functions do not read any secret: one builds a variable name,
 * the other compares two servers.
 */
#include "cli/cli_password.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>

#include "cli/cli_options.h"
#include "session/server_address.h"

namespace qv {
namespace {

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // getline drops the '\n' but leaves the '\r' of a CRLF file, which would otherwise become part
  // of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Changes A-Z only, whatever the locale; bytes of other characters pass through as they are.
std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

}  // namespace

std::string OutputPasswordVariable(std::string_view outputName) {
  std::string variable = std::string(kPasswordEnvironment) + '_';
  for (const char c : outputName) {
    // A byte that continues a UTF-8 sequence adds nothing: its character has its '_'.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    if (c >= 'a' && c <= 'z') {
      variable += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      variable += c;
    } else {
      // "é" is the bytes C3 A9: C3 adds its '_' here and A9 was skipped above, so "café" ends in
      // CAF_.
      variable += '_';
    }
  }
  return variable;
}

bool IsStoredServer(Destination destination, const std::string& url, int port, const std::string& storedUrl,
                    int storedPort) {
  return port == storedPort &&
         LowerCase(ServerHost(url, destination)) == LowerCase(ServerHost(storedUrl, destination));
}

std::optional<ChosenSecret> ChooseSecret(const SecretSources& sources, std::string_view what, std::ostream& err) {
  if (sources.file) {
    std::optional<std::string> line = ReadFirstLine(*sources.file);
    if (!line) {
      err << "Cannot read the " << what << " file " << *sources.file << "\n";
      return std::nullopt;
    }
    return ChosenSecret{std::move(*line), SecretSource::File};
  }
  if (!sources.environment.empty()) {
    // A variable that is set but empty still wins, so the keyring is not asked.
    if (const char* value = std::getenv(sources.environment.c_str()); value != nullptr) {
      return ChosenSecret{value, SecretSource::Environment};
    }
  }
  if (sources.keyring) {
    if (std::optional<std::string> entry = sources.keyring()) {
      return ChosenSecret{std::move(*entry), SecretSource::Keyring};
    }
  }
  if (sources.storedElsewhere && !sources.stored.empty()) {
    err << *sources.storedElsewhere << "\n";
    return std::nullopt;
  }
  // When storedElsewhere is set, this is reached only with an empty stored value, so the run goes
  // on with an empty password.
  return ChosenSecret{sources.storedElsewhere ? std::string() : sources.stored, SecretSource::Stored};
}

}  // namespace qv
