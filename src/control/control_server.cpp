// The control port over GNU libmicrohttpd: a small C library made for embedding an HTTP server
// in a program, packaged in Debian, with the limits this port needs built in (connections at
// once, memory per connection, idle time-outs) and long use in production behind services
// such as systemd-journal-remote. It parses HTTP; we write no parser of our own.
//
// Threading: one thread per connection (MHD_USE_THREAD_PER_CONNECTION, poll() for the
// listening thread, so descriptor numbers past 1024 are no trouble). The event stream's writer
// then simply waits on its own thread for the next 100 ms tick and never needs the library's
// suspend and resume; the connection limit keeps the threads to 16 at most; and a hook that
// takes a moment (the front end gathering its view) holds up only the request that asked.
#include "control/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "control/control_request.h"
#include "control/control_text.h"
#include "page_assets.h"
#include "platform/unique_fd.h"
#include "product/product.h"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for a browser's page and stream, a scraper and a playout system at once, with room to
// spare; every connection is a thread.
constexpr unsigned kMaxConnections = 16;
// A page open in a few browsers is normal; more event streams than this would leave no
// connection for a scrape or a pushed title.
constexpr int kMaxEventStreams = 8;
// The library's pool per connection: the request head and its buffers. A browser's head with
// the cookies it keeps for the host fits many times over.
constexpr size_t kConnectionMemoryBytes = 32 * 1024;
constexpr int kListenBacklog = 32;
// The page's meters move ten times a second; its figures once a second, or at once when the
// status changes.
constexpr std::chrono::milliseconds kLevelsPeriod{100};
constexpr std::chrono::milliseconds kStatusPeriod{1000};
constexpr std::chrono::milliseconds kTickCatchUp{300};
// An event stream that has heard nothing this long (the tick never stops while it runs, so
// only a stalled hook does this) sends a comment line, which keeps it alive to the browser.
constexpr std::chrono::milliseconds kEventWaitLimit{1000};
// How long a browser waits before it opens a lost event stream again.
constexpr std::string_view kEventRetry = "retry: 2000\n\n";

// The page's script and style are routes of their own, so nothing inline runs or styles it.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct ListenAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool loopback = false;
};

std::optional<ListenAddress> ParseListenAddress(std::string address, int port) {
  // An IPv6 address may come in brackets, as in a URL.
  const bool bracketed = address.size() >= 2 && address.front() == '[' && address.back() == ']';
  if (bracketed) address = address.substr(1, address.size() - 2);
  ListenAddress out;
  sockaddr_in v4{};
  if (!bracketed && ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    out.loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    std::memcpy(&out.storage, &v4, sizeof v4);
    out.length = sizeof v4;
    return out;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    const uint8_t* bytes = v6.sin6_addr.s6_addr;
    out.loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) || (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && bytes[12] == 127);
    std::memcpy(&out.storage, &v6, sizeof v6);
    out.length = sizeof v6;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string_view> Header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::string_view ReasonText(int status) {
  switch (status) {
    case 400: return "Bad request: no title\n";
    case 401: return "Unauthorized\n";
    case 403: return "Forbidden\n";
    case 404: return "Not found\n";
    case 405: return "Method not allowed\n";
    case 409: return "Conflict: this encoder takes no pushed titles now (choose HTTP push as its title source)\n";
    case 413: return "Payload too large\n";
    case 415: return "Unsupported media type: application/x-www-form-urlencoded or text/plain\n";
    case 503: return "Too many event streams\n";
    default: return "\n";
  }
}

}  // namespace

struct ControlServer::Impl {
  // One accepted socket, known from its opening to its closing.
  struct Connection {
    // Our own duplicate of the library's descriptor: shutting it down ends the connection
    // wherever the library's thread waits, and its number cannot be closed and handed to
    // another socket behind our back.
    UniqueFd socket;
    Clock::time_point opened;
    bool answered = false;  // a response is queued: the request arrived in time
    bool dropped = false;
  };

  // One request while its body arrives.
  struct Request {
    std::string contentType;
    std::string body;
    bool tooLarge = false;
  };

  struct EventStream {
    Impl* impl = nullptr;
    bool started = false;
    uint64_t generation = 0;
    uint64_t statusSequence = 0;
    std::string pending;
    size_t offset = 0;
  };

  ControlConfig config;
  ControlHooks hooks;
  MHD_Daemon* daemon = nullptr;
  UniqueFd listener;
  int port = 0;

  std::mutex mutex;
  std::condition_variable pulseWake;  // a connection opened, a stream started, or Stop
  std::condition_variable published;  // a new tick for the streams, or Stop
  bool stopping = false;
  std::list<Connection> connections;
  int eventStreams = 0;
  uint64_t generation = 0;
  std::string levelsEvent;
  std::string statusEvent;
  uint64_t statusSequence = 0;
  std::thread pulse;

  ControlView View() const { return hooks.view ? hooks.view() : ControlView{}; }
  LevelRecord Levels() const { return hooks.levels ? hooks.levels() : LevelRecord{}; }

  // The tick of the event streams, and the time-out of requests that do not arrive.
  void Pulse() {
    std::unique_lock lock(mutex);
    std::string headline;
    Clock::time_point lastStatus{};
    Clock::time_point nextTick = Clock::now();
    while (!stopping) {
      Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> wake;
      for (Connection& c : connections) {
        if (c.answered || c.dropped) continue;
        const Clock::time_point deadline = c.opened + config.requestTimeout;
        if (now >= deadline) {
          ::shutdown(c.socket.get(), SHUT_RDWR);
          c.dropped = true;
        } else if (!wake || deadline < *wake) {
          wake = deadline;
        }
      }
      if (eventStreams > 0) {
        if (now >= nextTick) {
          lock.unlock();
          const LevelRecord levels = Levels();
          const ControlView view = View();
          std::string levelsText = EventText("levels", LevelsJson(levels));
          std::string viewHeadline = StatusHeadline(view);
          const bool sendStatus = viewHeadline != headline || now - lastStatus >= kStatusPeriod;
          std::string statusText = sendStatus ? EventText("status", StatusJson(view, kProductVersion)) : std::string();
          lock.lock();
          levelsEvent = std::move(levelsText);
          if (sendStatus) {
            statusEvent = std::move(statusText);
            ++statusSequence;
            headline = std::move(viewHeadline);
            lastStatus = now;
          }
          ++generation;
          published.notify_all();
          // The ticks keep their schedule through a short stall, so the page still gets ten
          // a second; after a long one they start afresh rather than rush to catch up.
          nextTick += kLevelsPeriod;
          now = Clock::now();
          if (nextTick + kTickCatchUp < now) nextTick = now + kLevelsPeriod;
          continue;  // the deadlines again, with the hooks' time gone by
        }
        if (!wake || nextTick < *wake) wake = nextTick;
      } else {
        // The first stream gets its first tick at once.
        nextTick = now;
        headline.clear();
      }
      if (wake) {
        pulseWake.wait_until(lock, *wake);
      } else {
        pulseWake.wait(lock);
      }
    }
  }

  void MarkAnswered(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return;
    std::lock_guard lock(mutex);
    static_cast<Connection*>(info->socket_context)->answered = true;
  }

  // Every answer says the same about itself: no framing elsewhere, no guessing of types, no
  // copies kept, and one request per connection, so a connection holds one of the few places
  // only as long as one request takes and the request time-out covers every byte a client sends.
  static void AddCommonHeaders(MHD_Response* response) {
    MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }

  MHD_Result Queue(MHD_Connection* connection, int status, MHD_Response* response) {
    if (response == nullptr) return MHD_NO;
    AddCommonHeaders(response);
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    if (queued == MHD_YES) MarkAnswered(connection);
    return queued;
  }

  MHD_Result Send(MHD_Connection* connection, int status, std::string_view body, const char* contentType) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (contentType != nullptr) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    return Queue(connection, status, response);
  }

  MHD_Result Refuse(MHD_Connection* connection, int status, ControlRoute route) {
    MHD_Response* response = MHD_create_response_from_buffer(ReasonText(status).size(),
                                                             const_cast<char*>(ReasonText(status).data()),
                                                             MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (status == 401) MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    if (status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, std::string(AllowedMethods(route)).c_str());
    if (status == 503) MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "5");
    return Queue(connection, status, response);
  }

  MHD_Result Serve(MHD_Connection* connection, ControlRoute route, bool head) {
    switch (route) {
      case ControlRoute::Page: return Send(connection, 200, page::kIndexHtml, "text/html; charset=utf-8");
      case ControlRoute::Script: return Send(connection, 200, page::kPageJs, "text/javascript; charset=utf-8");
      case ControlRoute::Style: return Send(connection, 200, page::kPageCss, "text/css; charset=utf-8");
      case ControlRoute::Icon: return Send(connection, 200, page::kIconSvg, "image/svg+xml");
      case ControlRoute::Metrics: {
        const std::string text = MetricsText(View(), kProductVersion);
        return Send(connection, 200, text, std::string(kMetricsContentType).c_str());
      }
      case ControlRoute::Status: {
        const std::string text = StatusJson(View(), kProductVersion);
        return Send(connection, 200, text, "application/json");
      }
      case ControlRoute::Events: {
        if (head) return Send(connection, 200, "", "text/event-stream");
        auto stream = std::make_unique<EventStream>();
        stream->impl = this;
        bool room = false;
        {
          std::lock_guard lock(mutex);
          if (stopping) return MHD_NO;
          room = eventStreams < kMaxEventStreams;
          if (room) ++eventStreams;
          pulseWake.notify_all();
        }
        if (!room) return Refuse(connection, 503, route);
        MHD_Response* response =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ReadEvents, stream.get(), &FreeEvents);
        if (response == nullptr) {
          FreeEvents(stream.release());
          return MHD_NO;
        }
        stream.release();  // the response owns it now: FreeEvents
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
        return Queue(connection, 200, response);
      }
      case ControlRoute::Title:
      case ControlRoute::None:
        break;
    }
    return Refuse(connection, 404, route);
  }

  MHD_Result FinishTitle(MHD_Connection* connection, const Request& request) {
    if (request.tooLarge) return Refuse(connection, 413, ControlRoute::Title);
    if (TitleBodyTypeOf(request.contentType) == TitleBodyType::Unsupported) {
      return Refuse(connection, 415, ControlRoute::Title);
    }
    std::optional<std::string> title = TitleFromRequest(request.contentType, request.body);
    if (!title) return Refuse(connection, 400, ControlRoute::Title);
    // A front end that takes no pushed titles now says so: the playout software's log shows why.
    if (!hooks.pushTitle || !hooks.pushTitle(std::move(*title))) return Refuse(connection, 409, ControlRoute::Title);
    return Send(connection, 204, "", nullptr);
  }

  static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                           const char* /*version*/, const char* upload, size_t* uploadSize, void** requestContext) {
    Impl& impl = *static_cast<Impl*>(cls);
    auto* request = static_cast<Request*>(*requestContext);
    if (request == nullptr) {
      const ControlRequestHead head{method, url, Header(connection, MHD_HTTP_HEADER_AUTHORIZATION),
                                    Header(connection, MHD_HTTP_HEADER_ORIGIN), Header(connection, MHD_HTTP_HEADER_HOST)};
      const ControlVerdict verdict = JudgeRequest(head, impl.config.token);
      if (verdict.status != 0) return impl.Refuse(connection, verdict.status, verdict.route);
      if (verdict.route != ControlRoute::Title) {
        return impl.Serve(connection, verdict.route, std::string_view(method) == MHD_HTTP_METHOD_HEAD);
      }
      // A body announced too long is refused before a byte of it is read.
      if (const std::optional<std::string_view> length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        uint64_t bytes = 0;
        const auto parsed = std::from_chars(length->data(), length->data() + length->size(), bytes);
        if (parsed.ec == std::errc::result_out_of_range || (parsed.ec == std::errc() && bytes > kControlBodyMaxBytes)) {
          return impl.Refuse(connection, 413, verdict.route);
        }
      }
      request = new Request;
      request->contentType = std::string(Header(connection, MHD_HTTP_HEADER_CONTENT_TYPE).value_or(""));
      *requestContext = request;
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      // A chunked body that grows too long is read to its end and dropped (the library can
      // answer only before the body or after it); the request time-out bounds how long.
      if (!request->tooLarge && request->body.size() + *uploadSize > kControlBodyMaxBytes) {
        request->tooLarge = true;
        request->body.clear();
        request->body.shrink_to_fit();
      }
      if (!request->tooLarge) request->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    return impl.FinishTitle(connection, *request);
  }

  static void Completed(void* /*cls*/, MHD_Connection* /*connection*/, void** requestContext,
                        MHD_RequestTerminationCode /*code*/) {
    delete static_cast<Request*>(*requestContext);
    *requestContext = nullptr;
  }

  static void Notify(void* cls, MHD_Connection* connection, void** socketContext, MHD_ConnectionNotificationCode code) {
    Impl& impl = *static_cast<Impl*>(cls);
    std::lock_guard lock(impl.mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      UniqueFd copy(info != nullptr ? ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0) : -1);
      if (!copy) {
        // Without a copy the request time-out cannot reach this connection: it ends now.
        if (info != nullptr) ::shutdown(info->connect_fd, SHUT_RDWR);
        *socketContext = nullptr;
        return;
      }
      impl.connections.push_back(Connection{std::move(copy), Clock::now(), false, false});
      *socketContext = &impl.connections.back();
      impl.pulseWake.notify_all();
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socketContext != nullptr) {
      auto* closed = static_cast<Connection*>(*socketContext);
      impl.connections.remove_if([closed](const Connection& c) { return &c == closed; });
      *socketContext = nullptr;
    }
  }

  static ssize_t ReadEvents(void* cls, uint64_t /*position*/, char* buffer, size_t max) {
    auto* stream = static_cast<EventStream*>(cls);
    Impl& impl = *stream->impl;
    if (stream->offset == stream->pending.size()) {
      stream->pending.clear();
      stream->offset = 0;
      if (!stream->started) {
        // The page fills at once, before the first tick.
        stream->started = true;
        {
          std::lock_guard lock(impl.mutex);
          if (impl.stopping) return MHD_CONTENT_READER_END_OF_STREAM;
          stream->generation = impl.generation;
          stream->statusSequence = impl.statusSequence;
        }
        const ControlView view = impl.View();
        stream->pending = std::string(kEventRetry) + EventText("status", StatusJson(view, kProductVersion)) +
                          EventText("levels", LevelsJson(impl.Levels()));
      } else {
        std::unique_lock lock(impl.mutex);
        impl.published.wait_for(lock, kEventWaitLimit,
                                [&] { return impl.stopping || impl.generation != stream->generation; });
        if (impl.stopping) return MHD_CONTENT_READER_END_OF_STREAM;
        if (impl.generation == stream->generation) {
          stream->pending = ":\n\n";
        } else {
          stream->generation = impl.generation;
          stream->pending = impl.levelsEvent;
          if (impl.statusSequence != stream->statusSequence) {
            stream->statusSequence = impl.statusSequence;
            stream->pending += impl.statusEvent;
          }
        }
      }
    }
    const size_t n = std::min(max, stream->pending.size() - stream->offset);
    std::memcpy(buffer, stream->pending.data() + stream->offset, n);
    stream->offset += n;
    return static_cast<ssize_t>(n);
  }

  static void FreeEvents(void* cls) {
    auto* stream = static_cast<EventStream*>(cls);
    {
      std::lock_guard lock(stream->impl->mutex);
      --stream->impl->eventStreams;
    }
    delete stream;
  }
};

ControlServer::ControlServer() = default;

ControlServer::~ControlServer() { Stop(); }

ControlStartResult ControlServer::Start(const ControlConfig& config, ControlHooks hooks) {
  if (impl_ || config.port < 0 || config.port > 65535 || config.requestTimeout <= std::chrono::milliseconds::zero()) {
    return ControlStartResult::Failed;
  }
  const std::optional<ListenAddress> address = ParseListenAddress(config.address, config.port);
  if (!address) return ControlStartResult::BadAddress;
  if (!address->loopback && config.token.empty()) return ControlStartResult::TokenNeeded;

  const int family = address->storage.ss_family;
  UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return ControlStartResult::Failed;
  const int one = 1;
  // A port given up a moment ago (connections still in TIME_WAIT) can be taken again at once.
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) ::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0) {
    if (errno == EADDRINUSE) return ControlStartResult::PortInUse;
    // Not an address of this machine.
    if (errno == EADDRNOTAVAIL) return ControlStartResult::BadAddress;
    return ControlStartResult::Failed;
  }
  if (::listen(socket.get(), kListenBacklog) != 0) {
    return errno == EADDRINUSE ? ControlStartResult::PortInUse : ControlStartResult::Failed;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    return ControlStartResult::Failed;
  }
  const int port = ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);

  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->hooks = std::move(hooks);
  impl->port = port;
  // The library closes the descriptor it is given when it stops; ours stays ours.
  const int given = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0);
  if (given < 0) return ControlStartResult::Failed;
  struct stat ours{};
  ::fstat(socket.get(), &ours);

  const auto idleSeconds = static_cast<unsigned>(
      std::max<int64_t>(1, (config.requestTimeout.count() + 999) / 1000));
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::Answer, impl.get(),
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(given),
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::Notify, impl.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, impl.get(),
      // Requests that bend the grammar are refused rather than guessed at.
      MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    // Whether the library closed what it was given depends on how far it got: the number is
    // closed here only while it still names our socket.
    struct stat theirs{};
    if (::fstat(given, &theirs) == 0 && theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) ::close(given);
    return ControlStartResult::Failed;
  }
  impl->listener = std::move(socket);
  Impl* raw = impl.get();
  impl->pulse = std::thread([raw] { raw->Pulse(); });
  impl_ = std::move(impl);
  return ControlStartResult::Started;
}

void ControlServer::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->pulseWake.notify_all();
    impl_->published.notify_all();
  }
  // Shuts every connection's socket and joins its thread; the event streams' writers have been
  // woken above and end their streams.
  MHD_stop_daemon(impl_->daemon);
  impl_->pulse.join();
  impl_.reset();
}

int ControlServer::port() const { return impl_ ? impl_->port : 0; }

}  // namespace qv
