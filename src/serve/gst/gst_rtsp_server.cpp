// The built-in RTSP server's GStreamer side, built as the module RtspServer loads on its first
// start (see serve/rtsp_server_backend.h): GStreamer's RTSP server does the protocol, our units
// reach it through an appsrc and leave as RFC 3640 AAC-hbr packets. Each stream has a mount
// point, a media factory and (while it has players) a pipeline of its own; the connections,
// their bound and their time limits belong to the server and so count every stream's players.
#include "serve/rtsp_server_backend.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv {
namespace {

// Owners of GLib and GStreamer handles, each released with its own function.
template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* handle) const {
    Release(handle);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;
using ContextPtr = std::unique_ptr<GMainContext, Releaser<g_main_context_unref>>;
using MainLoopPtr = std::unique_ptr<GMainLoop, Releaser<g_main_loop_unref>>;
using SourcePtr = std::unique_ptr<GSource, Releaser<g_source_unref>>;
using CapsPtr = std::unique_ptr<GstCaps, Releaser<gst_caps_unref>>;
using BufferPtr = std::unique_ptr<GstBuffer, Releaser<gst_buffer_unref>>;
using ErrorPtr = std::unique_ptr<GError, Releaser<g_error_free>>;
using TokenPtr = std::unique_ptr<GstRTSPToken, Releaser<gst_rtsp_token_unref>>;
using ElementPtr = std::unique_ptr<GstElement, Releaser<gst_object_unref>>;

// A source of the loop's that is also taken off it when its owner goes.
struct SourceDestroyer {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
using AttachedSourcePtr = std::unique_ptr<GSource, SourceDestroyer>;

// The pipeline behind every player of a stream: our units in, AAC-hbr RTP out. aacparse turns ADTS frames
// into raw access units with a codec_data of their own (the payloader takes raw only) and
// checks raw units against the AudioSpecificConfig; the payloader writes the SDP's config.
constexpr const char* kLaunchLine =
    "( appsrc name=src is-live=true format=time do-timestamp=false ! aacparse ! rtpmp4gpay name=pay0 pt=96 )";
constexpr const char* kAppSrcName = "src";

// The appsrc queue: about a second of audio. It only fills while the pipeline is not taking
// units (a player being set up, every player stalled); then its oldest units go, so a player
// never starts more than a second behind and the encoder's thread never waits.
constexpr guint64 kQueueMaxTimeNs = GST_SECOND;
// A byte bound besides: 64 kbps, the highest preset rate, is 8 kB a second; this only matters
// if timestamps ever stopped advancing.
constexpr guint64 kQueueMaxBytes = 64 * 1024;

// Sessions of UDP players that vanished without TEARDOWN end once their timeout (60 s) has
// passed, but only when the pool is asked to look; it is asked this often.
constexpr guint kSessionCleanupIntervalS = 2;
// Dispatches after the loop quits, for what closing connections queued on the context.
constexpr int kDrainIterations = 100;
// Connections taken from the listen queue per wake-up, so a flood cannot hold the loop.
constexpr int kAcceptBurst = 16;
// When accepting fails for want of descriptors, the connection stays queued and the socket
// reads as ready again at once: listening pauses this long instead of spinning on it.
constexpr guint kAcceptPauseMs = 250;
// With every place taken, what is queued is closed and listening pauses this long: a flood
// that reconnects at once then waits in the kernel's queue (and its own SYN retries) instead
// of costing the loop an accept and a close per attempt, while a place that frees up is taken
// again within this time.
constexpr guint kFullPauseMs = 100;

// Shown in players' password prompts.
constexpr const char* kAuthRealm = "QUORVALET";
// The role every authenticated player gets; it may open and build every stream's media.
constexpr const char* kPlayerRole = "player";

std::once_flag gstInitOnce;
bool gstReady = false;

bool EnsureGstreamer() {
  std::call_once(gstInitOnce, [] {
    GError* raw = nullptr;
    gstReady = gst_init_check(nullptr, nullptr, &raw) != FALSE;
    ErrorPtr error(raw);
  });
  return gstReady;
}

// The bytes of a left-aligned hex string; a trailing odd digit fills the high half of the last
// byte. nullopt for an empty string or a character that is not a hex digit.
std::optional<std::vector<uint8_t>> HexBytes(const std::string& hex) {
  if (hex.empty()) return std::nullopt;
  std::vector<uint8_t> bytes((hex.size() + 1) / 2, 0);
  for (size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    int value = 0;
    if (c >= '0' && c <= '9') {
      value = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      value = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      value = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    bytes[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? value << 4 : value);
  }
  return bytes;
}

// The appsrc caps for the units; null when the format cannot be described.
CapsPtr UnitCaps(const RtspServerFormat& format) {
  if (format.sampleRate <= 0 || format.channels < 1 || format.channels > 8 || format.samplesPerUnit == 0) {
    return nullptr;
  }
  if (format.adts) {
    return CapsPtr(gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "stream-format", G_TYPE_STRING,
                                       "adts", "framed", G_TYPE_BOOLEAN, TRUE, "rate", G_TYPE_INT, format.sampleRate,
                                       "channels", G_TYPE_INT, format.channels, nullptr));
  }
  const auto config = HexBytes(format.audioSpecificConfig);
  if (!config) return nullptr;
  BufferPtr codecData(gst_buffer_new_memdup(config->data(), config->size()));
  return CapsPtr(gst_caps_new_simple("audio/mpeg", "mpegversion", G_TYPE_INT, 4, "stream-format", G_TYPE_STRING,
                                     "raw", "framed", G_TYPE_BOOLEAN, TRUE, "rate", G_TYPE_INT, format.sampleRate,
                                     "channels", G_TYPE_INT, format.channels, "codec_data", GST_TYPE_BUFFER,
                                     codecData.get(), nullptr));
}

std::string HostForPlayers(const std::string& bindAddress) {
  if (!bindAddress.empty() && bindAddress != "0.0.0.0" && bindAddress != "::") {
    return bindAddress.find(':') != std::string::npos ? "[" + bindAddress + "]" : bindAddress;
  }
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The port a listening socket is bound to; 0 when it cannot be told.
int BoundPort(GSocket* socket) {
  GObjectPtr<GSocketAddress> local(g_socket_get_local_address(socket, nullptr));
  if (!local || !G_IS_INET_SOCKET_ADDRESS(local.get())) return 0;
  return g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local.get()));
}

}  // namespace

// The GStreamer server behind RtspServer. Its GLib main loop runs on a thread of its own;
// nothing of GLib shows outside this file.
class GstRtspServer final : public RtspServerBackend {
 public:
  // The longest Stop waits for the server's thread before leaving it to end on its own.
  static constexpr int kStopTimeoutMs = 5000;

  GstRtspServer();
  ~GstRtspServer() override;  // Stop()
  GstRtspServer(const GstRtspServer&) = delete;
  GstRtspServer& operator=(const GstRtspServer&) = delete;

  RtspServerStartResult Start(const RtspServerConfig& config, std::span<const RtspServerStream> streams) override;
  void PushUnit(size_t stream, std::span<const uint8_t> unit) override;
  void Stop() override;
  bool running() const override;
  size_t streamCount() const override;
  std::string PlayerUrl(size_t stream) const override;
  int port() const override;

 private:
  struct Feed;  // what PushUnit reaches for one stream: its current appsrc and its unit clock
  struct Loop;  // the GLib side: context, main loop, server objects

  // One feed per stream of the running server, made by Start, let go of by Stop; the media
  // callbacks of a stream hold its feed as long as they may call. Its own lock, never held
  // while waiting for anything: PushUnit takes it, and Stop holds mutex_ for seconds.
  mutable std::mutex feedsMutex_;
  std::vector<std::shared_ptr<Feed>> feeds_;

  mutable std::mutex mutex_;  // guards everything below against concurrent Start/Stop/readers
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
  std::vector<std::string> playerUrls_;  // one per stream
  int port_ = 0;
};

// What PushUnit reaches for one stream. Media callbacks on GStreamer's threads attach and
// detach the appsrc; the encoder's thread pushes into it. One mutex for all of it: a push only
// queues a buffer.
struct GstRtspServer::Feed {
  Feed(CapsPtr unitCaps, const RtspServerFormat& format)
      : caps(std::move(unitCaps)), sampleRate(format.sampleRate), samplesPerUnit(format.samplesPerUnit) {}
  ~Feed() { Detach(nullptr); }

  // Takes over the reference to appsrc; the unit clock starts again at 0 for the new media.
  void Attach(GstRTSPMedia* forMedia, GstElement* src) {
    ElementPtr previous;
    std::lock_guard lock(mutex);
    previous.reset(std::exchange(appsrc, src));
    media = forMedia;
    unitIndex = 0;
  }
  // Drops the appsrc of that media (of any media when null).
  void Detach(GstRTSPMedia* ofMedia) {
    ElementPtr dropped;
    std::lock_guard lock(mutex);
    if (ofMedia != nullptr && ofMedia != media) return;
    dropped.reset(std::exchange(appsrc, nullptr));
    media = nullptr;
  }
  // Hands the current appsrc over to the caller; units go nowhere from here on.
  ElementPtr Take() {
    std::lock_guard lock(mutex);
    media = nullptr;
    return ElementPtr(std::exchange(appsrc, nullptr));
  }

  std::mutex mutex;
  GstElement* appsrc = nullptr;   // owned reference; null while no player's media is set up
  GstRTSPMedia* media = nullptr;  // the media the appsrc belongs to, compared only
  uint64_t unitIndex = 0;         // units pushed into this appsrc
  // The stream's format, fixed for the feed's life.
  const CapsPtr caps;
  const int sampleRate;
  const uint32_t samplesPerUnit;
};

// The GLib side. Made by Start, run and torn down on the loop thread, which holds it to the
// end even when Stop gave up waiting for it.
struct GstRtspServer::Loop {
  // One connection the server holds, from accept to close: its place under the cap, and the
  // time it has left to finish a request until it plays.
  struct Connection {
    Connection(Loop* l, GstRTSPClient* c) : loop(l), client(c) {}
    // The client may outlive its connection here a little (the server lets go of it later):
    // nothing of it may call back into a connection that is gone.
    ~Connection() { g_signal_handlers_disconnect_by_data(client, this); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Loop* loop;
    GstRTSPClient* client;      // compared and closed only; the server owns it
    AttachedSourcePtr deadline; // null once the connection plays
  };

  ContextPtr context;
  MainLoopPtr mainLoop;
  GObjectPtr<GstRTSPServer> server;
  GObjectPtr<GSocket> listenSocket;
  AttachedSourcePtr listenSource;
  AttachedSourcePtr resumeListening;  // while accepting pauses for want of descriptors
  SourcePtr cleanupSource;
  std::promise<void> ended;
  size_t maxPlayers = kDefaultMaxPlayers;
  guint requestTimeoutMs = kPlayerRequestTimeoutMs;
  // Loop thread only.
  std::unordered_map<GstRTSPClient*, std::unique_ptr<Connection>> connections;

  // The thread body: serve until OnQuit, then release every object here, where it was used.
  void Run() {
    g_main_context_push_thread_default(context.get());
    g_main_loop_run(mainLoop.get());
    for (int i = 0; i < kDrainIterations && g_main_context_iteration(context.get(), FALSE); ++i) {
    }
    g_source_destroy(cleanupSource.get());
    cleanupSource.reset();
    listenSource.reset();
    resumeListening.reset();
    connections.clear();
    server.reset();
    listenSocket.reset();
    for (int i = 0; i < kDrainIterations && g_main_context_iteration(context.get(), FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context.get());
    ended.set_value();
  }

  // On the loop thread, posted by Stop: no new connections, every player's connection closed
  // and its session ended (which unprepares the shared media), then out of the loop.
  static gboolean OnQuit(gpointer data) {
    Loop* self = static_cast<Loop*>(data);
    self->listenSource.reset();
    self->resumeListening.reset();
    GList* kept = gst_rtsp_server_client_filter(
        self->server.get(), [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
        nullptr);
    g_list_free_full(kept, g_object_unref);
    GObjectPtr<GstRTSPSessionPool> pool(gst_rtsp_server_get_session_pool(self->server.get()));
    if (pool) {
      kept = gst_rtsp_session_pool_filter(
          pool.get(), [](GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
          nullptr);
      g_list_free_full(kept, g_object_unref);
    }
    g_main_loop_quit(self->mainLoop.get());
    return G_SOURCE_REMOVE;
  }

  // Starts (or restarts) taking connections from the listen socket.
  void Listen() {
    resumeListening.reset();
    listenSource.reset(g_socket_create_source(listenSocket.get(), G_IO_IN, nullptr));
    g_source_set_callback(listenSource.get(), G_SOURCE_FUNC(OnConnectionWaiting), this, nullptr);
    g_source_attach(listenSource.get(), context.get());
  }

  // Takes the waiting connections: each goes to the RTSP server while it holds fewer than
  // maxPlayers, else it is closed at once, before a byte of it is read.
  static gboolean OnConnectionWaiting(GSocket* socket, GIOCondition, gpointer data) {
    Loop* self = static_cast<Loop*>(data);
    bool turnedAway = false;
    auto pauseIfFull = [self, &turnedAway]() -> gboolean {
      if (!turnedAway) return G_SOURCE_CONTINUE;
      self->PauseListening(kFullPauseMs);
      return G_SOURCE_REMOVE;
    };
    for (int i = 0; i < kAcceptBurst; ++i) {
      GError* rawError = nullptr;
      GObjectPtr<GSocket> peer(g_socket_accept(socket, nullptr, &rawError));
      const ErrorPtr error(rawError);
      if (!peer) {
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return pauseIfFull();
        // Out of descriptors (or another passing failure): the connection is still queued and
        // the socket reads as ready again at once. Spinning on it would take a core and free
        // nothing, so listening pauses; what is queued is taken when it resumes.
        self->PauseListening(kAcceptPauseMs);
        return G_SOURCE_REMOVE;
      }
      if (self->connections.size() >= self->maxPlayers) {
        g_socket_close(peer.get(), nullptr);
        turnedAway = true;
        continue;
      }
      GObjectPtr<GSocketAddress> remote(g_socket_get_remote_address(peer.get(), nullptr));
      if (!remote || !G_IS_INET_SOCKET_ADDRESS(remote.get())) continue;  // gone already
      GInetSocketAddress* inet = G_INET_SOCKET_ADDRESS(remote.get());
      gchar* ip = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
      // Takes the socket; the server's client-connected signal (OnClientConnected) follows
      // within this call.
      gst_rtsp_server_transfer_connection(self->server.get(), peer.release(), ip,
                                          g_inet_socket_address_get_port(inet), nullptr);
      g_free(ip);
    }
    return pauseIfFull();
  }

  void PauseListening(guint ms) {
    // The source is being dispatched: taken off the loop here, released by GLib after.
    listenSource.reset();
    resumeListening.reset(g_timeout_source_new(ms));
    g_source_set_callback(
        resumeListening.get(),
        [](gpointer data) -> gboolean {
          // Listen() drops resumeListening, this very source; GLib holds it until it returns.
          static_cast<Loop*>(data)->Listen();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(resumeListening.get(), context.get());
  }

  // A connection the server took: counted until it closes, and given requestTimeoutMs for
  // its first request.
  static void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
    Loop* self = static_cast<Loop*>(data);
    auto connection = std::make_unique<Connection>(self, client);
    Connection* watched = connection.get();
    self->connections[client] = std::move(connection);
    g_signal_connect(client, "closed", G_CALLBACK(OnClientClosed), watched);
    g_signal_connect(client, "send-message", G_CALLBACK(OnClientAnswered), watched);
    g_signal_connect(client, "play-request", G_CALLBACK(OnClientPlaying), watched);
    self->ArmDeadline(*watched);
  }

  void ArmDeadline(Connection& connection) {
    connection.deadline.reset(g_timeout_source_new(requestTimeoutMs));
    g_source_set_callback(connection.deadline.get(), OnRequestTimedOut, &connection, nullptr);
    g_source_attach(connection.deadline.get(), context.get());
  }

  // Every request gets an answer; the next one has requestTimeoutMs again, until it plays.
  static void OnClientAnswered(GstRTSPClient*, GstRTSPContext*, GstRTSPMessage*, gpointer data) {
    Connection* connection = static_cast<Connection*>(data);
    if (connection->deadline) connection->loop->ArmDeadline(*connection);
  }

  // A player that plays may stay quiet on this connection for as long as it listens (over
  // UDP nothing more need come); its session's own time-out covers one that vanished.
  static void OnClientPlaying(GstRTSPClient*, GstRTSPContext*, gpointer data) {
    static_cast<Connection*>(data)->deadline.reset();
  }

  static gboolean OnRequestTimedOut(gpointer data) {
    Connection* connection = static_cast<Connection*>(data);
    // Closing the client erases the connection (OnClientClosed): this source, being
    // dispatched, is held here until then, and nothing of the connection is read after.
    const AttachedSourcePtr firing = std::move(connection->deadline);
    const GObjectPtr<GstRTSPClient> client(GST_RTSP_CLIENT(g_object_ref(connection->client)));
    gst_rtsp_client_close(client.get());
    return G_SOURCE_REMOVE;
  }

  static void OnClientClosed(GstRTSPClient* client, gpointer data) {
    static_cast<Connection*>(data)->loop->connections.erase(client);
  }

  static gboolean OnCleanupSessions(gpointer data) {
    Loop* self = static_cast<Loop*>(data);
    GObjectPtr<GstRTSPSessionPool> pool(gst_rtsp_server_get_session_pool(self->server.get()));
    if (pool) gst_rtsp_session_pool_cleanup(pool.get());
    return G_SOURCE_CONTINUE;
  }

  // A stream's factory built the pipeline for the stream's first player: configure its appsrc
  // and hand it to that stream's feed. Runs on the loop thread before the media is prepared.
  static void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    const std::shared_ptr<Feed>& feed = *static_cast<std::shared_ptr<Feed>*>(data);
    // The units come paced by the sound card's clock. Sent as they come, they need no sink
    // waiting on the system clock, which drifts from the card's and would slowly fill the queue.
    gst_rtsp_media_set_rate_control(media, FALSE);
    ElementPtr bin(gst_rtsp_media_get_element(media));
    if (!bin) return;
    GstElement* src = gst_bin_get_by_name(GST_BIN(bin.get()), kAppSrcName);
    if (src == nullptr) return;
    gst_app_src_set_caps(GST_APP_SRC(src), feed->caps.get());
    gst_app_src_set_max_time(GST_APP_SRC(src), kQueueMaxTimeNs);
    gst_app_src_set_max_bytes(GST_APP_SRC(src), kQueueMaxBytes);
    gst_app_src_set_leaky_type(GST_APP_SRC(src), GST_APP_LEAKY_TYPE_DOWNSTREAM);
    g_object_set(src, "block", FALSE, nullptr);
    g_signal_connect_data(media, "unprepared", G_CALLBACK(OnMediaUnprepared), new std::shared_ptr<Feed>(feed),
                          DropFeedReference, GConnectFlags(0));
    feed->Attach(media, src);
  }

  // The stream's last player left (or the server is stopping): its units go nowhere until the
  // next one.
  static void OnMediaUnprepared(GstRTSPMedia* media, gpointer data) {
    (*static_cast<std::shared_ptr<Feed>*>(data))->Detach(media);
  }

  static void DropFeedReference(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Feed>*>(data); }
};

GstRtspServer::GstRtspServer() = default;

GstRtspServer::~GstRtspServer() { Stop(); }

RtspServerStartResult GstRtspServer::Start(const RtspServerConfig& config,
                                           std::span<const RtspServerStream> streams) {
  Stop();
  std::lock_guard lock(mutex_);
  if (!EnsureGstreamer()) return RtspServerStartResult::Failed;
  if (streams.empty() || config.port < 0 || config.port > 65535) return RtspServerStartResult::Failed;
  // A second factory at a path would silently replace the first one's.
  std::set<std::string> paths;
  std::vector<std::shared_ptr<Feed>> feeds;
  for (const RtspServerStream& stream : streams) {
    CapsPtr caps = UnitCaps(stream.format);
    if (!caps || stream.mountPath.empty() || !paths.insert(stream.mountPath).second) {
      return RtspServerStartResult::Failed;
    }
    feeds.push_back(std::make_shared<Feed>(std::move(caps), stream.format));
  }

  auto loop = std::make_shared<Loop>();
  loop->context.reset(g_main_context_new());
  loop->server.reset(gst_rtsp_server_new());
  GstRTSPServer* server = loop->server.get();
  gst_rtsp_server_set_address(server, config.bindAddress.empty() ? "0.0.0.0" : config.bindAddress.c_str());
  gst_rtsp_server_set_service(server, std::to_string(config.port).c_str());
  // Players' connections are served on this server's own loop thread rather than on threads
  // of a pool, so Stop finds every one of them there and closes it.
  GObjectPtr<GstRTSPThreadPool> threads(gst_rtsp_server_get_thread_pool(server));
  if (threads) gst_rtsp_thread_pool_set_max_threads(threads.get(), 0);

  GObjectPtr<GstRTSPAuth> auth;
  if (!config.user.empty() && !config.password.empty()) {
    auth.reset(gst_rtsp_auth_new());
    gst_rtsp_auth_set_supported_methods(auth.get(), GST_RTSP_AUTH_DIGEST);
    gst_rtsp_auth_set_realm(auth.get(), kAuthRealm);
    TokenPtr token(gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kPlayerRole, nullptr));
    gst_rtsp_auth_add_digest(auth.get(), config.user.c_str(), config.password.c_str(), token.get());
    gst_rtsp_server_set_auth(server, auth.get());
  }
  GObjectPtr<GstRTSPMountPoints> mounts(gst_rtsp_server_get_mount_points(server));
  for (size_t i = 0; i < streams.size(); ++i) {
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, kLaunchLine);
    // One pipeline for every player of the stream: its units are pushed once, whoever listens.
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    // No multicast: it needs an address pool, and RTP multicast is a destination of its own.
    gst_rtsp_media_factory_set_protocols(factory,
                                         GstRTSPLowerTrans(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
    g_signal_connect_data(factory, "media-configure", G_CALLBACK(Loop::OnMediaConfigure),
                          new std::shared_ptr<Feed>(feeds[i]), Loop::DropFeedReference, GConnectFlags(0));
    if (auth) {
      gst_rtsp_media_factory_add_role(factory, kPlayerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                      TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    gst_rtsp_mount_points_add_factory(mounts.get(), streams[i].mountPath.c_str(), factory);  // takes the factory
  }

  // Binding here, not on the thread, so a port in use is this call's answer. The listen socket
  // is ours, not the server's: we accept, so a connection past the cap is closed before the
  // server makes anything for it.
  GError* rawError = nullptr;
  loop->listenSocket.reset(gst_rtsp_server_create_socket(server, nullptr, &rawError));
  const ErrorPtr error(rawError);
  if (!loop->listenSocket) {
    return g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE) ? RtspServerStartResult::PortInUse
                                                                               : RtspServerStartResult::Failed;
  }
  const int boundPort = BoundPort(loop->listenSocket.get());
  if (boundPort <= 0) return RtspServerStartResult::Failed;
  // One bound for the whole server: a connection is counted from its accept, before it has
  // named the stream it wants.
  loop->maxPlayers = static_cast<size_t>(std::max(config.maxPlayers, 1));
  loop->requestTimeoutMs = static_cast<guint>(std::max(config.requestTimeoutMs, 1));
  g_signal_connect(server, "client-connected", G_CALLBACK(Loop::OnClientConnected), loop.get());
  // Every session holds transport for its player: no more of them than players.
  GObjectPtr<GstRTSPSessionPool> pool(gst_rtsp_server_get_session_pool(server));
  if (pool) gst_rtsp_session_pool_set_max_sessions(pool.get(), static_cast<guint>(loop->maxPlayers));
  loop->Listen();
  loop->cleanupSource.reset(g_timeout_source_new_seconds(kSessionCleanupIntervalS));
  g_source_set_callback(loop->cleanupSource.get(), Loop::OnCleanupSessions, loop.get(), nullptr);
  g_source_attach(loop->cleanupSource.get(), loop->context.get());
  loop->mainLoop.reset(g_main_loop_new(loop->context.get(), FALSE));

  try {
    thread_ = std::thread([loop] { loop->Run(); });
  } catch (const std::system_error&) {
    return RtspServerStartResult::Failed;
  }
  loop_ = std::move(loop);
  port_ = boundPort;
  const std::string origin = "rtsp://" + HostForPlayers(config.bindAddress) + ":" + std::to_string(boundPort);
  for (const RtspServerStream& stream : streams) playerUrls_.push_back(origin + stream.mountPath);
  {
    std::lock_guard feedsLock(feedsMutex_);
    feeds_ = std::move(feeds);
  }
  return RtspServerStartResult::Started;
}

void GstRtspServer::PushUnit(size_t stream, std::span<const uint8_t> unit) {
  if (unit.empty()) return;
  std::shared_ptr<Feed> feed;
  {
    std::lock_guard feedsLock(feedsMutex_);
    if (stream >= feeds_.size()) return;
    feed = feeds_[stream];
  }
  std::lock_guard lock(feed->mutex);
  if (feed->appsrc == nullptr) return;
  GstBuffer* buffer = gst_buffer_new_memdup(unit.data(), unit.size());
  // Timestamps count samples, not arrival: the RTP clock then advances by exactly one unit's
  // samples per packet, however unevenly the encoder hands units over.
  const uint64_t firstSample = feed->unitIndex * feed->samplesPerUnit;
  const uint64_t rate = static_cast<uint64_t>(feed->sampleRate);
  GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(firstSample, GST_SECOND, rate);
  GST_BUFFER_DURATION(buffer) =
      gst_util_uint64_scale(firstSample + feed->samplesPerUnit, GST_SECOND, rate) - GST_BUFFER_PTS(buffer);
  ++feed->unitIndex;
  // Takes the buffer; with block off and a leaky queue this never waits.
  gst_app_src_push_buffer(GST_APP_SRC(feed->appsrc), buffer);
}

void GstRtspServer::Stop() {
  std::lock_guard lock(mutex_);
  if (!loop_) return;
  std::vector<std::shared_ptr<Feed>> feeds;
  {
    // Units pushed from here on go nowhere.
    std::lock_guard feedsLock(feedsMutex_);
    feeds.swap(feeds_);
  }
  // A player's first request waits on the loop thread until the new pipeline has carried its
  // first unit, and with no units coming it would wait for ever. An error from the source ends
  // that wait (the request is refused); on a pipeline already playing it changes nothing, as
  // every player is being disconnected anyway.
  for (const std::shared_ptr<Feed>& feed : feeds) {
    if (ElementPtr src = feed->Take()) {
      GError* reason = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE, "server stopping");
      gst_element_post_message(src.get(), gst_message_new_error(GST_OBJECT(src.get()), reason, nullptr));
      g_error_free(reason);
    }
  }
  SourcePtr quit(g_idle_source_new());
  g_source_set_priority(quit.get(), G_PRIORITY_HIGH);
  g_source_set_callback(quit.get(), Loop::OnQuit, loop_.get(), nullptr);
  g_source_attach(quit.get(), loop_->context.get());
  std::future<void> ended = loop_->ended.get_future();
  if (ended.wait_for(std::chrono::milliseconds(kStopTimeoutMs)) == std::future_status::ready) {
    thread_.join();
  } else {
    // Still busy inside GStreamer: it holds its own reference to everything it uses and
    // releases it when it gets there.
    thread_.detach();
  }
  loop_.reset();
  port_ = 0;
  playerUrls_.clear();
}

bool GstRtspServer::running() const {
  std::lock_guard lock(mutex_);
  return loop_ != nullptr;
}

size_t GstRtspServer::streamCount() const {
  std::lock_guard lock(mutex_);
  return playerUrls_.size();
}

std::string GstRtspServer::PlayerUrl(size_t stream) const {
  std::lock_guard lock(mutex_);
  return stream < playerUrls_.size() ? playerUrls_[stream] : std::string();
}

int GstRtspServer::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

}  // namespace qv

// The module's entry point (see rtsp_server_backend.h).
extern "C" qv::RtspServerBackend* qv_make_rtsp_server_backend_v3() {
  try {
    return new qv::GstRtspServer();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
