// For the tests of where the password is kept: the settings file's own "Pass" key as a fresh
// reader sees it, and an Icecast2 destination that has a password.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QSettings>
#include <QString>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/settings.h"

namespace qv::test {

// The file's "Pass" in its Encoder Settings section; nullopt when there is none. QSettings
// keeps parsed files per process, so the file is read through a copy under a new name in
// scratch.
inline std::optional<QByteArray> StoredPass(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  static int copies = 0;
  const QString copy = QString::fromStdString((scratch / ("pass-" + std::to_string(++copies) + ".conf")).string());
  if (!QFile::copy(QString::fromStdString(file.string()), copy)) return std::nullopt;
  std::optional<QByteArray> pass;
  {
    QSettings raw(copy, QSettings::IniFormat);
    raw.beginGroup(QStringLiteral("Encoder Settings"));
    if (raw.contains(QStringLiteral("Pass"))) pass = raw.value(QStringLiteral("Pass")).toByteArray();
  }
  QFile::remove(copy);
  return pass;
}

inline Settings IcecastWithPassword(const std::string& host, const std::string& password) {
  Settings s;
  s.destination = Destination::Icecast2;
  s.url = "http://" + host;
  s.port = 8000;
  s.fileName = "live.aac";
  s.password = password;
  return s;
}

}  // namespace qv::test
