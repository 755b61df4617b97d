// Puts passwords into a settings file the way the program stores them, for scripts that
// prepare a settings file (the screenshots of a running stream): everything else in the file is
// plain text a script writes itself, but a password is kept obfuscated with the store's cipher
// and pass phrase, which only the store itself should know how to apply.
//
//   store_passwords FILE "SECTION/KEY=PASSWORD"...
//
// The keys are named as the file names them: "Encoder Settings/Pass" (the main destination),
// "Encoder Settings/Serve RTSP Pass" (the built-in RTSP server) and "Output N/Pass" (the
// further output of group "Output N", which the file must already hold). The file is read
// with SettingsStore::Load, the passwords set and the whole written back with
// SettingsStore::Save, so keys the file lacks come out with their defaults.
//
// The passwords are on the command line, where other users of the machine can read them:
// meant for the throw-away passwords of private test servers.
#include <QCoreApplication>
#include <QString>

#include <cstdio>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "settings/settings_store.h"

namespace {

// The member of `settings` that a "SECTION/KEY" names; nullptr for any other key.
std::string* PasswordAt(qv::Settings& settings, std::string_view key) {
  if (key == "Encoder Settings/Pass") return &settings.destination.password;
  if (key == "Encoder Settings/Serve RTSP Pass") return &settings.serve.password;
  constexpr std::string_view kOutputPrefix = "Output ";
  constexpr std::string_view kPassSuffix = "/Pass";
  if (!key.starts_with(kOutputPrefix) || !key.ends_with(kPassSuffix)) return nullptr;
  const QString number = QString::fromUtf8(key.substr(kOutputPrefix.size(),
                                                      key.size() - kOutputPrefix.size() - kPassSuffix.size()));
  bool ok = false;
  const int group = number.toInt(&ok);
  // Group "Output 2" is the first further output.
  if (!ok || group < 2 || static_cast<size_t>(group - 2) >= settings.outputs.size()) return nullptr;
  return &settings.outputs[static_cast<size_t>(group - 2)].destination.password;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE \"SECTION/KEY=PASSWORD\"...\n", argv[0]);
    return 2;
  }
  const qv::SettingsStore store(argv[1]);
  qv::Settings settings = store.Load();
  for (int i = 2; i < argc; ++i) {
    const std::string_view pair(argv[i]);
    const size_t equals = pair.find('=');
    std::string* password = equals == std::string_view::npos ? nullptr : PasswordAt(settings, pair.substr(0, equals));
    if (password == nullptr) {
      std::fprintf(stderr, "%s: \"%.*s\" names no password key of %s\n", argv[0],
                   static_cast<int>(pair.substr(0, equals).size()), pair.data(), argv[1]);
      return 2;
    }
    *password = std::string(pair.substr(equals + 1));
  }
  if (!store.Save(settings)) {
    std::fprintf(stderr, "%s: could not write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
