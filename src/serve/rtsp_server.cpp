#include "serve/rtsp_server.h"

#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/shared_library.h"
#include "serve/mount_path.h"

namespace qv {
namespace {

// Where the module may lie: beside the program, then in the installed module folder. Only
// paths fixed by the program's own location: no setting or variable decides what code runs.
std::vector<std::filesystem::path> ModuleCandidates() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const std::filesystem::path folder = program.parent_path();
  return {folder / kRtspServerModuleName, (folder / kRtspServerModuleFolder / kRtspServerModuleName).lexically_normal()};
}

// The module's entry point, loaded once per process; null when no module loads. The module
// stays loaded to the end: GLib's types and threads cannot be unloaded safely.
MakeRtspServerBackendFn* BackendMaker() {
  static MakeRtspServerBackendFn* const maker = []() -> MakeRtspServerBackendFn* {
    for (const std::filesystem::path& path : ModuleCandidates()) {
      SharedLibrary module(path.c_str());
      if (!module) continue;
      if (MakeRtspServerBackendFn* entry = module.Symbol<MakeRtspServerBackendFn>(kRtspServerBackendSymbol)) {
        module.KeepLoaded();
        return entry;
      }
      // Not our module: closed as it goes, nothing of it ran.
    }
    return nullptr;
  }();
  return maker;
}

// Whether every path can be served and no two streams share one.
bool IsServableStreamList(std::span<const RtspServerStream> streams) {
  if (streams.empty()) return false;
  std::set<std::string_view> paths;
  for (const RtspServerStream& stream : streams) {
    if (!IsServableMountPath(stream.mountPath) || !paths.insert(stream.mountPath).second) return false;
  }
  return true;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// GLib (2.74) lets go of its quark table each time it outgrows it, on purpose, and the types a
// pipeline's plugins register outgrow the first one: a 16 kB block that leak checking reports
// when any program running this server exits. GLib has no frame pointers, so the report's stack
// ends in g_malloc and nothing narrower matches it. Little else is hidden: GObjects come from
// GLib's slice allocator, which leak checking cannot see object by object anyway. (Leak
// checking asks the program for this, not the module, so it stays here.)
extern "C" const char* __lsan_default_suppressions() { return "leak:^g_malloc$\n"; }
#endif

RtspServer::RtspServer() = default;

RtspServer::~RtspServer() { Stop(); }

RtspServer::StartResult RtspServer::Start(const RtspServerConfig& config, const RtspServerFormat& format) {
  // The path as this call has always taken it, unchecked, so the callers of one stream see no
  // change; only a '/' is put in front.
  const RtspServerStream stream{
      config.mountPath.empty() || config.mountPath.front() != '/' ? "/" + config.mountPath : config.mountPath, format};
  return StartBackend(config, std::span(&stream, 1));
}

RtspServer::StartResult RtspServer::Start(const RtspServerConfig& config, std::span<const RtspServerStream> streams) {
  if (!IsServableStreamList(streams)) {
    // Refused like a format that cannot be described: nothing of the last run goes on.
    Stop();
    return StartResult::Failed;
  }
  return StartBackend(config, streams);
}

RtspServer::StartResult RtspServer::StartBackend(const RtspServerConfig& config,
                                                 std::span<const RtspServerStream> streams) {
  std::lock_guard lock(mutex_);
  if (!backend_) {
    MakeRtspServerBackendFn* make = BackendMaker();
    if (make == nullptr) return StartResult::Failed;
    backend_.reset(make());
    if (!backend_) return StartResult::Failed;
    pushTarget_.store(backend_.get(), std::memory_order_release);
  }
  RtspServerConfig effective = config;
  effective.bindAddress = ListenAddress(config);
  return backend_->Start(effective, streams);
}

void RtspServer::PushUnit(size_t stream, std::span<const uint8_t> unit) {
  if (RtspServerBackend* backend = pushTarget_.load(std::memory_order_acquire)) backend->PushUnit(stream, unit);
}

void RtspServer::Stop() {
  std::lock_guard lock(mutex_);
  if (backend_) backend_->Stop();
}

bool RtspServer::running() const {
  std::lock_guard lock(mutex_);
  return backend_ && backend_->running();
}

size_t RtspServer::streamCount() const {
  std::lock_guard lock(mutex_);
  return backend_ ? backend_->streamCount() : 0;
}

std::string RtspServer::PlayerUrl(size_t stream) const {
  std::lock_guard lock(mutex_);
  return backend_ ? backend_->PlayerUrl(stream) : std::string();
}

int RtspServer::port() const {
  std::lock_guard lock(mutex_);
  return backend_ ? backend_->port() : 0;
}

}  // namespace qv
