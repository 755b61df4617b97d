// The per-user settings store that the dialog and the headless front end share.
//
// Where: one INI file, by default $XDG_CONFIG_HOME/Talvo/quorvalet-encoder.conf
// (~/.config/... when XDG_CONFIG_HOME is unset), whichever front end runs; the headless
// front end can name another file. A missing file or key means the default of Settings.
// Format: QSettings INI, one group per section ("Encoder Settings", "Metadata Settings"),
// integers as decimal text, switches as 0 or 1 (any other integer reads as on), texts as
// QSettings strings, the passwords (the destination's as "Pass", the built-in RTSP server's
// as "Serve RTSP Pass") as binary values (@ByteArray) of exactly as many bytes as the password
// has, obfuscated with PasswordCipher; neither is ever written in the clear, though neither
// is encrypted either (see settings/password_cipher.h).
// A value that does not parse as its type (text where an integer belongs, a number outside
// 32 bits) reads as its default.
//
// Long passwords: a password of any length is stored whole and read back whole; nothing cuts
// it at 99 characters, so the password the operator typed is the one that comes back.
//
// Pass phrase: the built-in one (PasswordCipher::BuiltInPassPhrase) unless a key file sits
// beside the store: same folder, same base name, suffix ".key"
// (~/.config/Talvo/quorvalet-encoder.key). Its bytes, less one trailing line break, are the
// phrase; an empty or unreadable key file counts as absent. Give it mode 0600. Load and Save
// pick the phrase the same way, so a password is read back under the phrase it was written
// with; changing the phrase means saving the password again.
//
// The file is kept at mode 0600 whatever the umask, because it holds the password.
//
// On a desktop with a keyring the dialog keeps the destination's password there instead
// (desktop/password_keyring.h): it saves with PasswordPlace::Keyring, and the file then has no
// "Pass" key at all. Load reads "Pass" when the file has one; a file without it reads as no
// password, which the keyring's entry then supplies. Each further output's password ("Pass" in
// its own group) has a place of its own (PasswordPlaces), so one output whose password the
// keyring could not take keeps it in the file while the others' go to the keyring.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace qv {

class SettingsStore {
 public:
  static constexpr std::string_view kOrganisation = "Talvo";
  // The GUI program's name; the headless front end uses the same file on purpose.
  static constexpr std::string_view kApplication = "quorvalet-encoder";
  static constexpr std::string_view kKeyFileSuffix = ".key";

  SettingsStore();  // the per-user default file
  explicit SettingsStore(std::string filePath);

  // $XDG_CONFIG_HOME (or $HOME/.config) + "/Talvo/quorvalet-encoder.conf", read afresh from the
  // environment on every call.
  static std::string DefaultFilePath();
  // The folder of that file, $XDG_CONFIG_HOME (or $HOME/.config) + "/Talvo", also read afresh:
  // settings files named rather than given by path (one per station) live beside the default.
  static std::string ConfigFolder();

  const std::string& FilePath() const { return filePath_; }
  std::string KeyFilePath() const;

  // Reads every value; missing or unreadable ones give their defaults. "Encoder", "Stream
  // Method", "Poll Interval" and "Serve RTSP Port" are checked here; "Audio Port No" is checked only when
  // deviceCount is given (the dialog knows it once its device list is filled).
  Settings Load(std::optional<int> deviceCount = std::nullopt) const;

  // Where Save puts the destination's password.
  enum class PasswordPlace {
    SettingsFile,  // "Pass", obfuscated
    Keyring,       // not in the file: the caller has put it in the keyring; "Pass" is removed
  };

  // Where each password goes: the main destination's, and each further output's in the order
  // of Settings::outputs (an output past the end of `outputs` keeps its password in the file).
  struct PasswordPlaces {
    PasswordPlace main = PasswordPlace::SettingsFile;
    std::vector<PasswordPlace> outputs;

    friend bool operator==(const PasswordPlaces&, const PasswordPlaces&) = default;
  };

  // Writes every value, keeping keys it does not know. Creates the folder when needed.
  // Returns false when the file could not be written or left at mode 0600; callers that
  // have nobody to tell may ignore it. The first form places the main password only; every
  // further output's goes into the file.
  bool Save(const Settings& settings, PasswordPlace passwordPlace = PasswordPlace::SettingsFile) const;
  bool Save(const Settings& settings, const PasswordPlaces& places) const;

  // Where the file says the last save put each password: SettingsFile where its group holds a
  // "Pass" key, Keyring where it holds none; one entry for each output group Load reads.
  PasswordPlaces PasswordPlacesInFile() const;

 private:
  std::string PassPhrase() const;

  std::string filePath_;
};

}  // namespace qv
