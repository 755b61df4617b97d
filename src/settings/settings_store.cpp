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
#include <QVariant>
#include <cstring>
#include <span>
#include <utility>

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

int32_t ReadInt(const QSettings& store, const char* key, int32_t fallback) {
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

std::string ReadText(const QSettings& store, const char* key, std::string_view fallback) {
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

std::string ReadPassword(const QSettings& store, const char* key, const PasswordCipher& cipher) {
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

void WritePassword(QSettings& store, const char* key, const PasswordCipher& cipher, const std::string& password) {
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
  const Settings defaults;
  Settings loaded;
  QSettings store(QFile::decodeName(filePath_.c_str()), QSettings::IniFormat);

  store.beginGroup(kEncoderGroup);
  loaded.deviceIndex = ReadInt(store, "Audio Port No", defaults.deviceIndex);
  if (deviceCount) {
    loaded.deviceIndex = CheckedDeviceIndex(loaded.deviceIndex, *deviceCount);
  }
  loaded.presetIndex = CheckedPresetIndex(ReadInt(store, "Encoder", defaults.presetIndex));
  loaded.destination = ClampedDestination(ReadInt(store, "Stream Method", DestinationIndex(defaults.destination)));
  loaded.url = ReadText(store, "URL", defaults.url);
  loaded.port = ReadInt(store, "Port", defaults.port);
  loaded.user = ReadText(store, "User", defaults.user);
  loaded.rtspType = ReadInt(store, "RTSP Type", defaults.rtspType);
  loaded.streamName = ReadText(store, "Stream Name", defaults.streamName);
  loaded.streamDescription = ReadText(store, "Stream Description", defaults.streamDescription);
  loaded.title = ReadText(store, "Title", defaults.title);
  loaded.genre = ReadText(store, "Genre", defaults.genre);
  loaded.metersOnOff = ReadInt(store, "MetersOnOff", defaults.metersOnOff);
  store.endGroup();

  store.beginGroup(kMetadataGroup);
  loaded.metadataType = ReadInt(store, "Metadata Type", defaults.metadataType);
  loaded.metadataEnabled = ReadInt(store, "Enabled", defaults.metadataEnabled);
  loaded.fileLocation = ReadText(store, "File Location", defaults.fileLocation);
  loaded.comPort = ReadInt(store, "Com Port", defaults.comPort);
  loaded.serialDevice = ReadText(store, "Serial Device", defaults.serialDevice);
  loaded.otsDjServer = ReadText(store, "OtsDJ Server", defaults.otsDjServer);
  loaded.otsDjServerPort = ReadInt(store, "OtsDJ Server Port", defaults.otsDjServerPort);
  loaded.pollIntervalSeconds =
      CheckedPollInterval(ReadInt(store, "Poll Interval", defaults.pollIntervalSeconds));
  loaded.directoryListing = ReadInt(store, "Directory Listing", defaults.directoryListing);
  loaded.streamUrl = ReadText(store, "Stream URL", defaults.streamUrl);
  store.endGroup();

  store.beginGroup(kEncoderGroup);
  const PasswordCipher cipher(PassPhrase());
  loaded.password = ReadPassword(store, "Pass", cipher);
  loaded.fileName = ReadText(store, "Filename", defaults.fileName);
  loaded.encodeOnStart = ReadInt(store, "Connect", defaults.encodeOnStart);
  loaded.serveRtsp = ReadInt(store, "Serve RTSP", defaults.serveRtsp);
  loaded.serveRtspPort = CheckedServeRtspPort(ReadInt(store, "Serve RTSP Port", defaults.serveRtspPort));
  loaded.serveRtspAddress = ReadText(store, "Serve RTSP Address", defaults.serveRtspAddress);
  loaded.serveRtspMaxPlayers =
      CheckedServeMaxPlayers(ReadInt(store, "Serve RTSP Max Players", defaults.serveRtspMaxPlayers));
  loaded.serveRtspUser = ReadText(store, "Serve RTSP User", defaults.serveRtspUser);
  loaded.serveRtspPassword = ReadPassword(store, "Serve RTSP Pass", cipher);
  loaded.record = ReadInt(store, "Record", defaults.record);
  loaded.recordPattern = ReadText(store, "Record Pattern", defaults.recordPattern);
  loaded.recordSplitMinutes = CheckedRecordSplit(ReadInt(store, "Record Split", defaults.recordSplitMinutes));
  loaded.tlsInsecure = ReadInt(store, "TLS Insecure", defaults.tlsInsecure);
  loaded.tlsCaFile = ReadText(store, "TLS CA File", defaults.tlsCaFile);
  loaded.sdpFile = ReadText(store, "SDP File", defaults.sdpFile);
  store.endGroup();
  return loaded;
}

bool SettingsStore::Save(const Settings& settings, PasswordPlace passwordPlace) const {
  if (!PrepareOwnerOnlyFile(filePath_)) {
    return false;
  }
  {
    QSettings store(QFile::decodeName(filePath_.c_str()), QSettings::IniFormat);
    store.beginGroup(kEncoderGroup);
    store.setValue("Encoder", settings.presetIndex);
    store.setValue("Audio Port No", settings.deviceIndex);
    store.setValue("Stream Name", ToQString(settings.streamName));
    store.setValue("Stream Description", ToQString(settings.streamDescription));
    store.setValue("Stream Method", DestinationIndex(settings.destination));
    store.setValue("Title", ToQString(settings.title));
    store.setValue("Genre", ToQString(settings.genre));
    store.setValue("MetersOnOff", settings.metersOnOff);
    store.setValue("URL", ToQString(settings.url));
    store.setValue("Port", settings.port);
    store.setValue("User", ToQString(settings.user));
    store.setValue("RTSP Type", settings.rtspType);
    store.endGroup();

    store.beginGroup(kMetadataGroup);
    store.setValue("Metadata Type", settings.metadataType);
    store.setValue("Enabled", settings.metadataEnabled);
    store.setValue("File Location", ToQString(settings.fileLocation));
    store.setValue("Com Port", settings.comPort);
    store.setValue("Serial Device", ToQString(settings.serialDevice));
    store.setValue("OtsDJ Server", ToQString(settings.otsDjServer));
    store.setValue("OtsDJ Server Port", settings.otsDjServerPort);
    store.setValue("Poll Interval", settings.pollIntervalSeconds);
    store.setValue("Stream URL", ToQString(settings.streamUrl));
    store.setValue("Directory Listing", settings.directoryListing);
    store.endGroup();

    store.beginGroup(kEncoderGroup);
    const PasswordCipher cipher(PassPhrase());
    if (passwordPlace == PasswordPlace::Keyring) {
      // Not even an empty value: a file without the key says the keyring holds the password.
      store.remove("Pass");
    } else {
      WritePassword(store, "Pass", cipher, settings.password);
    }
    store.setValue("Filename", ToQString(settings.fileName));
    store.setValue("Connect", settings.encodeOnStart);
    store.setValue("Serve RTSP", settings.serveRtsp);
    store.setValue("Serve RTSP Port", settings.serveRtspPort);
    store.setValue("Serve RTSP Address", ToQString(settings.serveRtspAddress));
    store.setValue("Serve RTSP Max Players", settings.serveRtspMaxPlayers);
    store.setValue("Serve RTSP User", ToQString(settings.serveRtspUser));
    WritePassword(store, "Serve RTSP Pass", cipher, settings.serveRtspPassword);
    store.setValue("Record", settings.record);
    store.setValue("Record Pattern", ToQString(settings.recordPattern));
    store.setValue("Record Split", settings.recordSplitMinutes);
    store.setValue("TLS Insecure", settings.tlsInsecure);
    store.setValue("TLS CA File", ToQString(settings.tlsCaFile));
    store.setValue("SDP File", ToQString(settings.sdpFile));
    store.endGroup();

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
