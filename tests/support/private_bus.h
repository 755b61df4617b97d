// What the tests that talk D-Bus share: a Qt application object (QtDBus and QtKeychain need
// one) and the configuration of a private session bus, so that no test sees or disturbs the
// desktop's own bus.
#pragma once

#include <QCoreApplication>
#include <filesystem>
#include <fstream>

namespace qv::test {

// One application object per process, made by whichever test comes first and kept to the end.
inline void EnsureCoreApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "qv-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// Writes a session bus configuration that listens on `socket` and lets every client own and
// call every name. It names no service folders: nothing on the bus starts unless a test starts
// it. False when the file could not be written.
inline bool WritePrivateBusConfig(const std::filesystem::path& config, const std::filesystem::path& socket) {
  std::ofstream out(config);
  out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path="
      << socket.string()
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  out.close();
  return static_cast<bool>(out);
}

}  // namespace qv::test
