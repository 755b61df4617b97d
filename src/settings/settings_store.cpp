#include "settings/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QVariant>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/overloaded.h"
#include "platform/unique_fd.h"
#include "settings/password_cipher.h"

namespace qv {
namespace {

static_assert(sizeof(int) == sizeof(int32_t), "QVariant::toInt must cover the stored integers");

constexpr mode_t kOwnerOnlyFileMode = 0600;  // the store holds the password
constexpr mode_t kOwnerOnlyDirMode = 0700;
// A key file holds a phrase, not data: anything larger is not one and is not read whole.
constexpr qint64 kMaxKeyFileBytes = 4096;

constexpr const char* kEncoderGroup = "Encoder Settings";
constexpr const char* kMetadataGroup = "Metadata Settings";

QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// ---- The stored keys ------------------------------------------------------------------------

// Where a stored value lives in its root (the Settings, or one further output), named by the
// path of members that leads to it (the part, then the value in it).
template <class Root, class T>
struct Member {
  const T& (*get)(const Root&);
  T& (*ref)(Root&);
};

template <class Root, auto... Path>
constexpr auto AtIn() {
  using T = std::remove_cvref_t<decltype((std::declval<Root&>() .* ... .* Path))>;
  return Member<Root, T>{[](const Root& s) -> const T& { return (s .* ... .* Path); },
                         [](Root& s) -> T& { return (s .* ... .* Path); }};
}
template <auto... Path>
constexpr auto At() {
  return AtIn<Settings, Path...>();
}
template <auto... Path>
constexpr auto OfOutput() {
  return AtIn<OutputSettings, Path...>();
}

// A decimal integer. `checked`, when set, is the check Load applies to what the file holds.
template <class Root>
struct IntKey {
  Member<Root, int32_t> member;
  int32_t (*checked)(int32_t) = nullptr;
};
// A switch: 1 or 0 in the file, and any value but 0 reads as on (a value that is no integer
// reads as the default).
template <class Root>
struct FlagKey {
  Member<Root, bool> member;
};
// A destination, stored as its value (DestinationIndex); Load clamps what the file holds into
// the Server list (ClampedDestination).
template <class Root>
struct DestinationKey {
  Member<Root, Destination> member;
};
// A QSettings string.
template <class Root>
struct TextKey {
  Member<Root, std::string> member;
};
// A password, obfuscated with the store's cipher into a binary value of its own length.
template <class Root>
struct PasswordKey {
  Member<Root, std::string> member;
  bool keyringMayHoldIt = false;  // Save leaves it out for PasswordPlace::Keyring
};
// Spelled out for clang before 17, which does not deduce aggregates.
template <class R>
IntKey(Member<R, int32_t>) -> IntKey<R>;
template <class R>
IntKey(Member<R, int32_t>, int32_t (*)(int32_t)) -> IntKey<R>;
template <class R>
FlagKey(Member<R, bool>) -> FlagKey<R>;
template <class R>
DestinationKey(Member<R, Destination>) -> DestinationKey<R>;
template <class R>
TextKey(Member<R, std::string>) -> TextKey<R>;
template <class R>
PasswordKey(Member<R, std::string>) -> PasswordKey<R>;
template <class R>
PasswordKey(Member<R, std::string>, bool) -> PasswordKey<R>;

template <class Root>
struct StoredKey {
  const char* section;  // nullptr: the group the caller names (each output's own)
  const char* name;
  std::variant<IntKey<Root>, FlagKey<Root>, DestinationKey<Root>, TextKey<Root>, PasswordKey<Root>> value;
};

// Every key the store reads and writes, in the order Save writes them. "Audio Port No" has its
// check in Load, which alone knows whether the device count is known.
constexpr StoredKey<Settings> kStoredKeys[] = {
    {kEncoderGroup, "Encoder", IntKey{At<&Settings::stream, &StreamSettings::presetIndex>(), CheckedPresetIndex}},
    {kEncoderGroup, "Audio Port No", IntKey{At<&Settings::stream, &StreamSettings::deviceIndex>()}},
    {kEncoderGroup, "Stream Name", TextKey{At<&Settings::stream, &StreamSettings::name>()}},
    {kEncoderGroup, "Stream Description", TextKey{At<&Settings::stream, &StreamSettings::description>()}},
    {kEncoderGroup, "Stream Method", DestinationKey{At<&Settings::destination, &DestinationSettings::method>()}},
    {kEncoderGroup, "Title", TextKey{At<&Settings::stream, &StreamSettings::title>()}},
    {kEncoderGroup, "Genre", TextKey{At<&Settings::stream, &StreamSettings::genre>()}},
    {kEncoderGroup, "MetersOnOff", FlagKey{At<&Settings::stream, &StreamSettings::metersOn>()}},
    {kEncoderGroup, "URL", TextKey{At<&Settings::destination, &DestinationSettings::url>()}},
    {kEncoderGroup, "Port", IntKey{At<&Settings::destination, &DestinationSettings::port>()}},
    {kEncoderGroup, "User", TextKey{At<&Settings::destination, &DestinationSettings::user>()}},
    {kEncoderGroup, "RTSP Type", IntKey{At<&Settings::destination, &DestinationSettings::rtspType>()}},

    {kMetadataGroup, "Metadata Type", IntKey{At<&Settings::metadata, &MetadataSettings::source>()}},
    {kMetadataGroup, "Enabled", FlagKey{At<&Settings::metadata, &MetadataSettings::enabled>()}},
    {kMetadataGroup, "File Location", TextKey{At<&Settings::metadata, &MetadataSettings::fileLocation>()}},
    {kMetadataGroup, "Com Port", IntKey{At<&Settings::metadata, &MetadataSettings::comPort>()}},
    {kMetadataGroup, "Serial Device", TextKey{At<&Settings::metadata, &MetadataSettings::serialDevice>()}},
    {kMetadataGroup, "OtsDJ Server", TextKey{At<&Settings::metadata, &MetadataSettings::otsDjServer>()}},
    {kMetadataGroup, "OtsDJ Server Port", IntKey{At<&Settings::metadata, &MetadataSettings::otsDjPort>()}},
    {kMetadataGroup, "Poll Interval",
     IntKey{At<&Settings::metadata, &MetadataSettings::pollIntervalSeconds>(), CheckedPollInterval}},
    {kMetadataGroup, "Stream URL", TextKey{At<&Settings::metadata, &MetadataSettings::streamUrl>()}},
    {kMetadataGroup, "Directory Listing", FlagKey{At<&Settings::metadata, &MetadataSettings::directoryListing>()}},

    {kEncoderGroup, "Pass", PasswordKey{At<&Settings::destination, &DestinationSettings::password>(), true}},
    {kEncoderGroup, "Filename", TextKey{At<&Settings::destination, &DestinationSettings::fileName>()}},
    {kEncoderGroup, "Connect", FlagKey{At<&Settings::stream, &StreamSettings::encodeOnStart>()}},
    {kEncoderGroup, "Serve RTSP", FlagKey{At<&Settings::serve, &ServeSettings::enabled>()}},
    {kEncoderGroup, "Serve RTSP Port", IntKey{At<&Settings::serve, &ServeSettings::port>(), CheckedServeRtspPort}},
    {kEncoderGroup, "Serve RTSP Address", TextKey{At<&Settings::serve, &ServeSettings::address>()}},
    {kEncoderGroup, "Serve RTSP Max Players",
     IntKey{At<&Settings::serve, &ServeSettings::maxPlayers>(), CheckedServeMaxPlayers}},
    {kEncoderGroup, "Serve RTSP User", TextKey{At<&Settings::serve, &ServeSettings::user>()}},
    {kEncoderGroup, "Serve RTSP Pass", PasswordKey{At<&Settings::serve, &ServeSettings::password>()}},
    {kEncoderGroup, "Record", FlagKey{At<&Settings::recording, &RecordingSettings::enabled>()}},
    {kEncoderGroup, "Record Pattern", TextKey{At<&Settings::recording, &RecordingSettings::pattern>()}},
    {kEncoderGroup, "Record Split",
     IntKey{At<&Settings::recording, &RecordingSettings::splitMinutes>(), CheckedRecordSplit}},
    {kEncoderGroup, "TLS Insecure", FlagKey{At<&Settings::tls, &TlsOptions::insecure>()}},
    {kEncoderGroup, "TLS CA File", TextKey{At<&Settings::tls, &TlsOptions::caFile>()}},
    {kEncoderGroup, "SDP File", TextKey{At<&Settings::destination, &DestinationSettings::sdpFile>()}},
    {kEncoderGroup, "Loudness", FlagKey{At<&Settings::alarms, &AlarmConfig::loudness>()}},
    {kEncoderGroup, "True Peak", FlagKey{At<&Settings::alarms, &AlarmConfig::truePeak>()}},
    {kEncoderGroup, "Silence Alarm", FlagKey{At<&Settings::alarms, &AlarmConfig::silenceAlarm>()}},
    {kEncoderGroup, "Silence Threshold",
     IntKey{At<&Settings::alarms, &AlarmConfig::silenceThreshold>(), CheckedSilenceThreshold}},
    {kEncoderGroup, "Silence Time", IntKey{At<&Settings::alarms, &AlarmConfig::silenceSeconds>(), CheckedSilenceSeconds}},
    {kEncoderGroup, "Clipping Alarm", FlagKey{At<&Settings::alarms, &AlarmConfig::clippingAlarm>()}},
    {kEncoderGroup, "On Silence", TextKey{At<&Settings::alarms, &AlarmConfig::onSilence>()}},
    {kEncoderGroup, "On Sound", TextKey{At<&Settings::alarms, &AlarmConfig::onSound>()}},
    {kEncoderGroup, "Control", FlagKey{At<&Settings::control, &ControlSettings::enabled>()}},
    {kEncoderGroup, "Control Address", TextKey{At<&Settings::control, &ControlSettings::address>()}},
    {kEncoderGroup, "Control Port", IntKey{At<&Settings::control, &ControlSettings::port>(), CheckedControlPort}},
    {kEncoderGroup, "Control Token File", TextKey{At<&Settings::control, &ControlSettings::tokenFile>()}},
};

// The keys of one further output, in its own group (OutputGroup). The destination's keys are
// named as the main destination's.
constexpr StoredKey<OutputSettings> kOutputKeys[] = {
    {nullptr, "Output Name", TextKey{OfOutput<&OutputSettings::name>()}},
    {nullptr, "Stream Method", DestinationKey{OfOutput<&OutputSettings::destination, &DestinationSettings::method>()}},
    {nullptr, "URL", TextKey{OfOutput<&OutputSettings::destination, &DestinationSettings::url>()}},
    {nullptr, "Port", IntKey{OfOutput<&OutputSettings::destination, &DestinationSettings::port>()}},
    {nullptr, "User", TextKey{OfOutput<&OutputSettings::destination, &DestinationSettings::user>()}},
    // Left out when the output's own place is the keyring (PasswordPlaces::outputs).
    {nullptr, "Pass", PasswordKey{OfOutput<&OutputSettings::destination, &DestinationSettings::password>(), true}},
    {nullptr, "RTSP Type", IntKey{OfOutput<&OutputSettings::destination, &DestinationSettings::rtspType>()}},
    {nullptr, "Filename", TextKey{OfOutput<&OutputSettings::destination, &DestinationSettings::fileName>()}},
    {nullptr, "SDP File", TextKey{OfOutput<&OutputSettings::destination, &DestinationSettings::sdpFile>()}},
    {nullptr, "Preset", IntKey{OfOutput<&OutputSettings::presetIndex>(), CheckedPresetIndex}},
    {nullptr, "Send Titles", FlagKey{OfOutput<&OutputSettings::sendTitles>()}},
    {nullptr, "Record", FlagKey{OfOutput<&OutputSettings::record>()}},
};

// The group of the further output at `index` in Settings::outputs: "Output 2" for the first,
// since the main destination is output 1.
QString OutputGroup(size_t index) { return QStringLiteral("Output %1").arg(index + 2); }

// "Section/Key", as QSettings names a key inside a group; `group` for a key of no section.
template <class Root>
QString KeyPath(const StoredKey<Root>& key, const QString& group) {
  return (key.section != nullptr ? QString::fromLatin1(key.section) : group) + QLatin1Char('/') +
         QString::fromLatin1(key.name);
}

int32_t ReadInt(const QSettings& store, const QString& key, int32_t fallback) {
  const QVariant value = store.value(key);
  bool ok = false;
  int32_t result = 0;
  if (value.typeId() == QMetaType::QString) {
    result = value.toString().trimmed().toInt(&ok, 10);
  } else if (value.typeId() == QMetaType::Int) {
    result = value.toInt(&ok);
  }
  return ok ? result : fallback;
}

std::string ReadText(const QSettings& store, const QString& key, std::string_view fallback) {
  const QVariant value = store.value(key);
  if (value.typeId() == QMetaType::QString) {
    return value.toString().toStdString();
  }
  // A hand-edited line with unquoted commas ("Title=a, b") comes back as a list.
  if (value.typeId() == QMetaType::QStringList) {
    return value.toStringList().join(QStringLiteral(", ")).toStdString();
  }
  return std::string(fallback);
}

std::span<uint8_t> Bytes(QByteArray& bytes) {
  return {reinterpret_cast<uint8_t*>(bytes.data()), static_cast<std::size_t>(bytes.size())};
}

void Wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) {
    explicit_bzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
  }
}

std::string ReadPassword(const QSettings& store, const QString& key, const PasswordCipher& cipher) {
  const QVariant value = store.value(key);
  // Only a binary value is a stored password; anything else reads as no password.
  if (value.typeId() != QMetaType::QByteArray) {
    return {};
  }
  QByteArray bytes = value.toByteArray();
  cipher.Decrypt(Bytes(bytes));  // data() detaches: the settings cache keeps its own copy
  std::string password(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  Wipe(bytes);
  return password;
}

void WritePassword(QSettings& store, const QString& key, const PasswordCipher& cipher, const std::string& password) {
  QByteArray bytes(password.data(), static_cast<qsizetype>(password.size()));
  cipher.Encrypt(Bytes(bytes));
  store.setValue(key, bytes);
}

bool HasOwnerOnlyMode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 07777) == kOwnerOnlyFileMode;
}

// Creates the file at 0600 before QSettings touches it. QSettings rewrites the file through a
// temporary one; when the target exists, the temporary file starts at 0600 and takes over the
// target's mode, so at no point does a copy of the store exist with wider access.
bool PrepareOwnerOnlyFile(const std::string& path) {
  const QString dirPath = QFileInfo(QFile::decodeName(path.c_str())).absolutePath();
  QDir dir(dirPath);
  if (!dir.exists()) {
    if (!dir.mkpath(QStringLiteral("."))) {
      return false;
    }
    // A folder we create is ours alone: the key file may sit in it too.
    ::chmod(QFile::encodeName(dirPath).constData(), kOwnerOnlyDirMode);
  }
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kOwnerOnlyFileMode));
  // The umask may have taken bits off the mode of a new file, and an old file may have
  // wider access: set the mode outright.
  return fd.get() >= 0 && ::fchmod(fd.get(), kOwnerOnlyFileMode) == 0;
}

// QSettings turns a value written "@Variant(...)" back into whatever Qt type its bytes name, with
// the sizes they give, and it does so for every value of a section as soon as one key of it is
// read: a hand-edited or damaged file could ask for gigabytes that way, or for a type nobody
// expects. The store writes no such value (texts, numbers and byte arrays only; a text that
// begins with '@' is written with "@@"), so QSettings only ever sees the file with each such
// value replaced by "@Invalid()", which it reads as no value: the key keeps its default.
constexpr QByteArrayView kSerializedValue = "@Variant(";
constexpr QByteArrayView kNoValue = "@Invalid()";

// The file's bytes with every serialized value replaced, or nullopt when it holds none.
std::optional<QByteArray> WithInertValues(QByteArray file) {
  bool changed = false;
  for (qsizetype at = file.indexOf(kSerializedValue); at >= 0; at = file.indexOf(kSerializedValue, at + 1)) {
    if (at > 0 && file[at - 1] == '@') continue;  // "@@Variant(": a text of ours
    qsizetype end = at;
    while (end < file.size() && file[end] != '\n' && file[end] != '\r') ++end;
    file.replace(at, end - at, kNoValue.data(), kNoValue.size());
    changed = true;
  }
  return changed ? std::optional<QByteArray>(std::move(file)) : std::nullopt;
}

QByteArray FileBytes(const std::string& path) {
  QFile file(QFile::decodeName(path.c_str()));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The settings file as QSettings may read it: the file itself, or, when it holds serialized
// values, a private copy of it with those replaced (the file is left as it is). No path
// when the copy cannot be made: the store then reads nothing.
class ReadableFile {
 public:
  explicit ReadableFile(const std::string& path) {
    std::optional<QByteArray> inert = WithInertValues(FileBytes(path));
    if (!inert) {
      path_ = QFile::decodeName(path.c_str());
      return;
    }
    copy_ = std::make_unique<QTemporaryFile>();
    if (copy_->open() && copy_->write(*inert) == inert->size() && copy_->flush()) path_ = copy_->fileName();
  }
  const QString& path() const { return path_; }

 private:
  std::unique_ptr<QTemporaryFile> copy_;
  QString path_;
};

// Before a save, which reads every value of the file back to write it out again: the
// serialized values in the file itself are replaced. False when it cannot be written.
bool MakeValuesInert(const std::string& path) {
  const std::optional<QByteArray> inert = WithInertValues(FileBytes(path));
  if (!inert) return true;
  QFile file(QFile::decodeName(path.c_str()));
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(*inert) == inert->size();
}

// Reads every key of `keys` into `loaded`; what is missing or unreadable keeps the default.
template <class Root>
void LoadKeys(const QSettings& store, std::span<const StoredKey<Root>> keys, const QString& group,
              const PasswordCipher& cipher, Root& loaded) {
  const Root defaults;
  for (const StoredKey<Root>& key : keys) {
    const QString path = KeyPath(key, group);
    std::visit(Overloaded{
                   [&](const IntKey<Root>& k) {
                     const int32_t value = ReadInt(store, path, k.member.get(defaults));
                     k.member.ref(loaded) = k.checked ? k.checked(value) : value;
                   },
                   [&](const FlagKey<Root>& k) {
                     k.member.ref(loaded) = ReadInt(store, path, k.member.get(defaults) ? 1 : 0) != 0;
                   },
                   [&](const DestinationKey<Root>& k) {
                     k.member.ref(loaded) =
                         ClampedDestination(ReadInt(store, path, DestinationIndex(k.member.get(defaults))));
                   },
                   [&](const TextKey<Root>& k) { k.member.ref(loaded) = ReadText(store, path, k.member.get(defaults)); },
                   [&](const PasswordKey<Root>& k) { k.member.ref(loaded) = ReadPassword(store, path, cipher); },
               },
               key.value);
  }
}

template <class Root>
void SaveKeys(QSettings& store, std::span<const StoredKey<Root>> keys, const QString& group,
              const PasswordCipher& cipher, SettingsStore::PasswordPlace passwordPlace, const Root& saved) {
  for (const StoredKey<Root>& key : keys) {
    const QString path = KeyPath(key, group);
    std::visit(Overloaded{
                   [&](const IntKey<Root>& k) { store.setValue(path, k.member.get(saved)); },
                   [&](const FlagKey<Root>& k) { store.setValue(path, k.member.get(saved) ? 1 : 0); },
                   [&](const DestinationKey<Root>& k) { store.setValue(path, DestinationIndex(k.member.get(saved))); },
                   [&](const TextKey<Root>& k) { store.setValue(path, ToQString(k.member.get(saved))); },
                   [&](const PasswordKey<Root>& k) {
                     if (k.keyringMayHoldIt && passwordPlace == SettingsStore::PasswordPlace::Keyring) {
                       // Not even an empty value: a file without the key says the keyring holds
                       // the password.
                       store.remove(path);
                     } else {
                       WritePassword(store, path, cipher, k.member.get(saved));
                     }
                   },
               },
               key.value);
  }
}

}  // namespace

SettingsStore::SettingsStore() : SettingsStore(DefaultFilePath()) {}

SettingsStore::SettingsStore(std::string filePath) : filePath_(std::move(filePath)) {}

std::string SettingsStore::DefaultFilePath() {
  return ConfigFolder() + '/' + std::string(kApplication) + ".conf";
}

std::string SettingsStore::ConfigFolder() {
  const QString configHome =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return QFile::encodeName(configHome + QLatin1Char('/') + ToQString(kOrganisation)).toStdString();
}

std::string SettingsStore::KeyFilePath() const {
  const QFileInfo store(QFile::decodeName(filePath_.c_str()));
  const QString name = store.completeBaseName() + ToQString(kKeyFileSuffix);
  return QFile::encodeName(store.dir().filePath(name)).toStdString();
}

std::string SettingsStore::PassPhrase() const {
  QFile keyFile(QFile::decodeName(KeyFilePath().c_str()));
  if (!keyFile.open(QIODevice::ReadOnly)) {
    return PasswordCipher::BuiltInPassPhrase();
  }
  QByteArray phrase = keyFile.read(kMaxKeyFileBytes);
  // Editors and "echo" end the file with a line break that is not part of the phrase.
  if (phrase.endsWith('\n')) {
    phrase.chop(1);
    if (phrase.endsWith('\r')) {
      phrase.chop(1);
    }
  }
  std::string result =
      phrase.isEmpty() ? PasswordCipher::BuiltInPassPhrase()
                       : std::string(phrase.constData(), static_cast<std::size_t>(phrase.size()));
  Wipe(phrase);
  return result;
}

Settings SettingsStore::Load(std::optional<int> deviceCount) const {
  Settings loaded;
  const ReadableFile file(filePath_);
  if (file.path().isEmpty()) return loaded;
  QSettings store(file.path(), QSettings::IniFormat);
  const PasswordCipher cipher(PassPhrase());
  LoadKeys<Settings>(store, kStoredKeys, QString(), cipher, loaded);
  // The outputs' groups follow each other from "Output 2"; the first one missing ends them.
  const QStringList groups = store.childGroups();
  for (size_t i = 0; groups.contains(OutputGroup(i)); ++i) {
    OutputSettings output;
    LoadKeys<OutputSettings>(store, kOutputKeys, OutputGroup(i), cipher, output);
    if (output.name.empty()) output.name = OutputGroup(i).toStdString();
    loaded.outputs.push_back(std::move(output));
  }
  if (deviceCount) {
    loaded.stream.deviceIndex = CheckedDeviceIndex(loaded.stream.deviceIndex, *deviceCount);
  }
  return loaded;
}

bool SettingsStore::Save(const Settings& settings, PasswordPlace passwordPlace) const {
  return Save(settings, PasswordPlaces{passwordPlace, {}});
}

SettingsStore::PasswordPlaces SettingsStore::PasswordPlacesInFile() const {
  const ReadableFile file(filePath_);
  const QSettings store(file.path(), QSettings::IniFormat);
  auto placeOf = [&store](const QString& group) {
    return store.contains(group + QStringLiteral("/Pass")) ? PasswordPlace::SettingsFile : PasswordPlace::Keyring;
  };
  PasswordPlaces places{placeOf(QString::fromLatin1(kEncoderGroup)), {}};
  const QStringList groups = store.childGroups();
  for (size_t i = 0; groups.contains(OutputGroup(i)); ++i) places.outputs.push_back(placeOf(OutputGroup(i)));
  return places;
}

bool SettingsStore::Save(const Settings& settings, const PasswordPlaces& places) const {
  if (!PrepareOwnerOnlyFile(filePath_) || !MakeValuesInert(filePath_)) {
    return false;
  }
  {
    QSettings store(QFile::decodeName(filePath_.c_str()), QSettings::IniFormat);
    const PasswordCipher cipher(PassPhrase());
    SaveKeys<Settings>(store, kStoredKeys, QString(), cipher, places.main, settings);
    for (size_t i = 0; i < settings.outputs.size(); ++i) {
      const PasswordPlace place = i < places.outputs.size() ? places.outputs[i] : PasswordPlace::SettingsFile;
      SaveKeys<OutputSettings>(store, kOutputKeys, OutputGroup(i), cipher, place, settings.outputs[i]);
    }
    // Outputs removed from the list: their groups go, or they would come back at the next
    // Load (and a group after a gap would never be read again).
    const QStringList groups = store.childGroups();
    for (size_t i = settings.outputs.size(); groups.contains(OutputGroup(i)); ++i) store.remove(OutputGroup(i));

    store.sync();
    if (store.status() != QSettings::NoError) {
      return false;
    }
  }
  if (!HasOwnerOnlyMode(filePath_)) {
    // Not expected (see PrepareOwnerOnlyFile); set it again rather than leave it open.
    ::chmod(filePath_.c_str(), kOwnerOnlyFileMode);
  }
  return HasOwnerOnlyMode(filePath_);
}

}  // namespace qv
