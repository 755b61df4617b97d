#include "rtsp_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

// GStreamer's RTSP server in record mode over TCP: the depayloaded access units go to an ADTS
// file, unbuffered, so the file holds what arrived at any moment. Arguments: port, output
// file, lifetime in seconds, then optionally user and password for Digest.
constexpr const char* kGstServerScript = R"(
import sys, gi
gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0'); gi.require_version('GstRtsp', '1.0')
from gi.repository import Gst, GstRtspServer, GstRtsp, GLib
Gst.init(None)
port, out, lifetime = sys.argv[1], sys.argv[2], int(sys.argv[3])
server = GstRtspServer.RTSPServer()
server.set_address('127.0.0.1'); server.set_service(port)
factory = GstRtspServer.RTSPMediaFactory()
factory.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
factory.set_launch('( rtpmp4gdepay name=depay0 ! aacparse ! audio/mpeg,stream-format=adts ! '
                   'filesink buffer-mode=2 location=%s )' % out)
if len(sys.argv) > 5:
    auth = GstRtspServer.RTSPAuth()
    auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    token = GstRtspServer.RTSPToken()
    token.set_string('media.factory.role', 'user')
    auth.add_digest(sys.argv[4], sys.argv[5], token)
    permissions = GstRtspServer.RTSPPermissions()
    permissions.add_permission_for_role('user', 'media.factory.access', True)
    permissions.add_permission_for_role('user', 'media.factory.construct', True)
    factory.set_permissions(permissions)
    server.set_auth(auth)
server.get_mount_points().add_factory('/live.sdp', factory)
server.attach(None)
print('listening', flush=True)
loop = GLib.MainLoop()
GLib.timeout_add_seconds(lifetime, loop.quit)
loop.run()
)";

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs a program to its end within timeoutMs, its output into stdoutPath (or nowhere); its
// exit code (128 + signal when killed: callers only ask for 0), or -1 when it could not start
// or overran and was killed.
int RunQuietly(const std::vector<std::string>& argv, int timeoutMs, const fs::path& stdoutPath = "/dev/null") {
  ChildProcess child;
  if (!child.Start(argv, {}, {}, stdoutPath, "/dev/null")) return -1;
  const std::optional<int> code = child.WaitExit(timeoutMs);
  if (!code) {
    child.Kill();
    return -1;
  }
  return *code;
}

}  // namespace

std::map<std::string, std::string> ProbeFirstStream(const fs::path& file) {
  std::map<std::string, std::string> fields;
  const fs::path out = file.string() + ".probe";
  if (RunQuietly({"ffprobe", "-v", "error", "-show_streams", "-of", "default=nw=1", file.string()}, 30000, out) != 0) {
    return fields;
  }
  std::ifstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields.emplace(line.substr(0, eq), line.substr(eq + 1));  // first stream wins
  }
  return fields;
}

std::vector<int16_t> DecodeToMono(const fs::path& file, int rate) {
  const fs::path pcm = file.string() + ".pcm";
  if (RunQuietly({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-f", "s16le", "-ac", "1", "-ar",
                  std::to_string(rate), pcm.string()},
                 30000) != 0) {
    return {};
  }
  std::ifstream in(pcm, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

int FreeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    return 0;
  }
  return ntohs(at.sin_port);
}

bool IsListeningOnLoopback(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    fields >> slot >> address >> remote >> state;
    if (address == local && state == "0A") return true;  // TCP_LISTEN
  }
  return false;
}

std::string RtspReceiver::Unavailable(Kind kind) {
  if (!OnPath("ffmpeg")) return "ffmpeg is not installed";
  if (kind == Kind::Ffmpeg) return {};
  if (::access(kPython, X_OK) != 0) return "no system Python for the GStreamer bindings";
  static const int bindings = RunQuietly(
      {kPython, "-c",
       "import gi; gi.require_version('GstRtspServer', '1.0'); from gi.repository import GstRtspServer"},
      20000);
  return bindings == 0 ? std::string() : "the GStreamer RTSP server bindings are missing";
}

std::string RtspReceiver::Url() const {
  return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + kPath;
}

std::string RtspReceiver::Log() const { return ReadTextFile(log_); }

bool RtspReceiver::Start(Kind kind, const fs::path& dir, const std::string& user, const std::string& password) {
  if (child_.running()) return false;
  port_ = FreeLoopbackPort();
  const std::string tag = kind == Kind::Ffmpeg ? "ffmpeg" : "gst";
  output_ = dir / (tag + "-received.aac");
  log_ = dir / (tag + "-receiver.log");
  std::vector<std::string> argv;
  if (kind == Kind::Ffmpeg) {
    argv = {"ffmpeg", "-nostdin", "-loglevel", "warning", "-y", "-rtsp_flags", "listen", "-listen_timeout",
            std::to_string(kLifetimeSeconds), "-i", Url(), "-c", "copy", "-f", "adts", output_.string()};
  } else {
    const fs::path script = dir / "gst_rtsp_record_server.py";
    std::ofstream(script) << kGstServerScript;
    argv = {kPython, script.string(), std::to_string(port_), output_.string(), std::to_string(kLifetimeSeconds)};
    if (!user.empty()) {
      argv.push_back(user);
      argv.push_back(password);
    }
  }
  if (port_ == 0) return false;

  if (!child_.Start(argv, log_)) return false;

  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (Clock::now() < deadline) {
    if (IsListeningOnLoopback(port_)) return true;
    if (WaitExit(0)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<int> RtspReceiver::WaitExit(int timeoutMs) { return child_.WaitExit(timeoutMs); }

void RtspReceiver::Stop() { child_.Terminate(); }

}  // namespace qv::test
