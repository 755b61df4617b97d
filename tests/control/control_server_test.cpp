// The control port end to end on loopback, with a client that writes requests byte for byte:
// every route's answer and headers, Prometheus' own checker on the live /metrics, titles pushed
// by form and plain text, the token, the origin, the addresses it refuses, bodies too long,
// clients too slow, a hundred connections at once, the event stream's pace and a bounded stop.
#include "control/control_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "control_views.h"
#include "http_client.h"
#include "loopback_peer.h"
#include "process.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::BuildRequest;
using test::Exchange;
using test::HttpReply;

// Compared as one exact string, so reordering the directives fails the test even if the meaning
// stays the same. Everything is closed by default and then opened for the server's own files;
// connect-src is what lets the page's script open /events.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Ends with its own line break, so that further header lines can be appended directly, as the
// token and origin tests do.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
constexpr const char* kPlain = "Content-Type: text/plain; charset=utf-8\r\n";

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// bounds. The result is cut to whole milliseconds.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The front end's side: a view the test sets, the titles that arrive, how often the meters
// were read.
class FakeFrontEnd {
 public:
  // The hooks keep a pointer to this object and run on the server's threads while the test changes
  // the view or reads the titles. The object must therefore stay alive as long as the server may
  // call them, and its shared state is locked or atomic.
  ControlHooks Hooks() {
    ControlHooks hooks;
    hooks.view = [this] {
      std::lock_guard lock(mutex_);
      return view_;
    };
    hooks.levels = [this] {
      // Each read gives another peak, going from 0 down to -29 and round again, with the other
      // values tied to it or fixed. The first read has n = 1 and gives peaks of -1 and -2. The
      // event test uses these relations to check a record without knowing which read it came from.
      const int n = ++levelReads_;
      const float peak = -static_cast<float>(n % 30);
      return LevelRecord{peak, peak - 1.0f, -1.0f, -2.0f};
    };
    hooks.pushTitle = [this](std::string title) {
      std::lock_guard lock(mutex_);
      titles_.push_back(std::move(title));
      // Titles are accepted without exception here, so a 400 or 415 in these tests is the server's
      // own decision and not the hook's.
      return true;
    };
    return hooks;
  }
  void SetView(ControlView view) {
    std::lock_guard lock(mutex_);
    view_ = std::move(view);
  }
  // Hands out a copy made under the lock, since a server thread may append to the list while the
  // test compares it.
  std::vector<std::string> Titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }

 private:
  mutable std::mutex mutex_;
  // Tests that never call SetView see this view, which is where the title "Artist - Title" in
  // their checks comes from.
  ControlView view_ = test::TwoOutputs();
  std::vector<std::string> titles_;
  std::atomic<int> levelReads_{0};
};

// Address and port keep the defaults of ControlConfig unless a test sets them, which is why tests
// ask the started server for its port. The usual time-out of ten seconds is meant to stay out of
// the way; the tests about slow clients shorten it.
ControlConfig Config(std::string token = "", std::chrono::milliseconds timeout = 10000ms) {
  ControlConfig config;
  config.token = std::move(token);
  config.requestTimeout = timeout;
  return config;
}

class ControlServerTest : public testing::Test {
 protected:
  // A failing ASSERT in here leaves this helper, not the test that called it. The test then goes
  // on, and its requests fail in turn.
  void StartServer(const ControlConfig& config = Config()) {
    ASSERT_EQ(server_.Start(config, front_.Hooks()), ControlStartResult::Started);
    port_ = server_.port();
    ASSERT_GT(port_, 0);
  }
  HttpReply Get(const std::string& path, const std::string& headers = "") {
    return Exchange(port_, BuildRequest("GET", path, port_, headers));
  }
  HttpReply Post(const std::string& path, const std::string& headers, const std::string& body) {
    return Exchange(port_, BuildRequest("POST", path, port_, headers, body));
  }

  // Declared before the server so that it is destroyed after it: the server's hooks point into
  // this object.
  FakeFrontEnd front_;
  ControlServer server_;
  int port_ = 0;
};

// What every answer carries, whatever it says.
void ExpectSafetyHeaders(const HttpReply& reply, const std::string& what) {
  EXPECT_EQ(reply.Header("content-security-policy").value_or("<none>"), kPolicy) << what;
  EXPECT_EQ(reply.Header("x-content-type-options").value_or("<none>"), "nosniff") << what;
  EXPECT_EQ(reply.Header("cache-control").value_or("<none>"), "no-store") << what;
  for (const auto& [name, value] : reply.headers) {
    // With a start position of 0, rfind can match at the beginning of the name alone, so a result
    // of 0 means the name has this prefix. Such a header could allow a page of another origin to
    // read the answer.
    EXPECT_NE(name.rfind("access-control-", 0), 0u) << what << ": " << name;
  }
}

// ---------------------------------------------------------------------------------------------
// Routes

TEST_F(ControlServerTest, EachRouteAnswersWithItsTypeAndTheSafetyHeaders) {
  StartServer();
  // An empty optional in the last two columns demands that the header be absent, so Allow may
  // appear on the 405 rows alone and a 204 names no content type. The event stream is asked for
  // with HEAD because a GET would keep sending. OPTIONS gives 403 and not 405, as the origin is
  // judged before the method.
  const struct {
    const char* method;
    const char* path;
    std::string headers;
    std::string body;
    int status;
    std::optional<std::string> contentType;
    std::optional<std::string> allow;
  } rows[] = {
      {"GET", "/", "", "", 200, "text/html; charset=utf-8", {}},
      {"HEAD", "/", "", "", 200, "text/html; charset=utf-8", {}},
      {"GET", "/page.js", "", "", 200, "text/javascript; charset=utf-8", {}},
      {"GET", "/page.css", "", "", 200, "text/css; charset=utf-8", {}},
      {"GET", "/icon.svg", "", "", 200, "image/svg+xml", {}},
      {"GET", "/metrics", "", "", 200, "text/plain; version=0.0.4; charset=utf-8", {}},
      {"GET", "/status.json", "", "", 200, "application/json", {}},
      {"HEAD", "/status.json", "", "", 200, "application/json", {}},
      {"HEAD", "/events", "", "", 200, "text/event-stream", {}},
      {"POST", "/title", kForm, "title=Song", 204, {}, {}},
      {"POST", "/title", kForm, "title=%0A", 400, "text/plain; charset=utf-8", {}},
      {"POST", "/title", "Content-Type: application/json\r\n", "{}", 415, "text/plain; charset=utf-8", {}},
      {"GET", "/nothing", "", "", 404, "text/plain; charset=utf-8", {}},
      {"GET", "/favicon.ico", "", "", 404, "text/plain; charset=utf-8", {}},
      {"DELETE", "/", "", "", 405, "text/plain; charset=utf-8", "GET, HEAD"},
      {"POST", "/metrics", kForm, "x=1", 405, "text/plain; charset=utf-8", "GET, HEAD"},
      {"GET", "/title", "", "", 405, "text/plain; charset=utf-8", "POST"},
      // A browser's preflight for a cross-site POST: refused, and no CORS header says otherwise.
      {"OPTIONS", "/title",
       "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n", "", 403,
       "text/plain; charset=utf-8", {}},
  };
  for (const auto& row : rows) {
    const std::string what = std::string(row.method) + " " + row.path;
    const HttpReply reply = Exchange(port_, BuildRequest(row.method, row.path, port_, row.headers, row.body));
    EXPECT_EQ(reply.status, row.status) << what;
    EXPECT_EQ(reply.Header("content-type"), row.contentType) << what;
    EXPECT_EQ(reply.Header("allow"), row.allow) << what;
    ExpectSafetyHeaders(reply, what);
    // An answer to HEAD has the headers of the matching GET without its body, and a 204 has no
    // body by definition.
    if (std::string_view(row.method) == "HEAD" || row.status == 204) {
      EXPECT_EQ(reply.body, "") << what;
    }
  }
}

// The page's script and style are its own routes (the policy lets nothing inline run), and it
// loads nothing from anywhere else; what goes out is the files of the tree byte for byte.
TEST_F(ControlServerTest, PageLoadsOnlyItsOwnScriptAndStyle) {
  StartServer();
  const HttpReply page = Get("/");
  ASSERT_EQ(page.status, 200);
  // The files are read from the source tree while the test runs, so a page file edited after the
  // last build shows up here as a difference.
  const std::string dir = std::string(QV_SOURCE_DIR) + "/src/control/page/";
  EXPECT_EQ(page.body, test::ReadTextFile(dir + "index.html"));
  EXPECT_EQ(Get("/page.js").body, test::ReadTextFile(dir + "page.js"));
  EXPECT_EQ(Get("/page.css").body, test::ReadTextFile(dir + "page.css"));
  // The program's own icon, so the browser does not ask for /favicon.ico (and log a miss).
  EXPECT_EQ(Get("/icon.svg").body, test::ReadTextFile(std::string(QV_SOURCE_DIR) + "/data/quorvalet-encoder.svg"));
  // The markup is searched for literally. Reordering the attributes or changing the quotes in the
  // page means changing these strings too.
  EXPECT_NE(page.body.find(R"(<link rel="icon" href="/icon.svg" type="image/svg+xml">)"), std::string::npos);

  EXPECT_NE(page.body.find(R"(<script src="/page.js")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<link rel="stylesheet" href="/page.css">)"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"),
            std::string::npos);
  EXPECT_EQ(test::CountOf(page.body, "<script"), 1) << "one script, the page's own";
  // Looks for style elements and attributes, handlers such as onclick=, javascript: addresses, and
  // "//" followed by a letter, which catches both full and scheme-less addresses. It is broad on
  // purpose: a namespace address or a "//word" comment in the HTML would fail as well.
  EXPECT_FALSE(std::regex_search(page.body, std::regex(R"(<style|\sstyle=|\son[a-z]+=|javascript:|//[a-z])",
                                                       std::regex::icase)))
      << "inline style or script, or an address elsewhere";
  // The script draws the meters from the same figures the dialog's meters use.
  const std::string script = Get("/page.js").body;
  EXPECT_NE(script.find("new EventSource('/events')"), std::string::npos);
  EXPECT_EQ(script.find("innerHTML"), std::string::npos) << "texts from outside go in as text";
}

TEST_F(ControlServerTest, LiveMetricsPassPromtool) {
  const std::string promtool = test::FindOnPath("promtool");
  // A missing tool fails the test instead of skipping it, so a machine without promtool cannot
  // report the format as checked.
  if (promtool.empty()) GTEST_FAIL() << "promtool is not installed (scripts/install-deps.sh installs it)";
  StartServer();
  test::TempDir dir("qv-control-metrics");
  ASSERT_TRUE(dir.ok());
  // The views differ in which figures exist, so the format is checked with values left out as well
  // as with all of them there.
  for (ControlView (*view)() : {test::TwoOutputs, test::NothingMeasured, test::LoudnessOff, test::NotStreaming}) {
    front_.SetView(view());
    const HttpReply reply = Get("/metrics");
    ASSERT_EQ(reply.status, 200);
    ASSERT_NE(reply.body.find("quorvalet_build_info{version=\""), std::string::npos);
    {
      // The inner block closes the file before the command starts. Otherwise part of the text
      // could still sit in the stream's buffer and promtool would judge a shortened file.
      std::ofstream out(dir / "metrics.txt", std::ios::binary | std::ios::trunc);
      out << reply.body;
    }
    // The limit of 60 seconds keeps a hanging checker from hanging the test, and ends in a nonzero
    // status. Error output joins the normal output so that one pipe carries every message.
    const std::string command =
        "timeout 60 " + promtool + " check metrics < '" + (dir / "metrics.txt").string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
    // Called after the pipe has been read to its end, so the command cannot block on a full pipe
    // while it is being waited for.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << said << "\n" << reply.body;
    // A remark counts as a failure even when the exit status is 0.
    EXPECT_EQ(said, "") << reply.body;
  }
}

TEST_F(ControlServerTest, StatusJsonCarriesTheView) {
  StartServer();
  const HttpReply reply = Get("/status.json");
  ASSERT_EQ(reply.status, 200);
  // The parsed value is const, and indexing a const object in nlohmann::json requires the key to
  // exist. The fields read below must therefore be present in the answer, with null as their value
  // where nothing is known.
  const nlohmann::json status = nlohmann::json::parse(reply.body);
  EXPECT_EQ(status["streaming"], true);
  EXPECT_EQ(status["status"], nlohmann::json({"Connected to server.", "Sent title."}));
  EXPECT_EQ(status["title"], "Artist - Title");
  ASSERT_EQ(status["outputs"].size(), 2u);
  EXPECT_EQ(status["outputs"][0]["name"], "main");
  EXPECT_EQ(status["outputs"][0]["bytesSent"], 1234567);
  EXPECT_EQ(status["outputs"][0]["listeners"], 3);
  // The field says 2 at array index 1, so a reader of the JSON should not take the one for the
  // other.
  EXPECT_EQ(status["outputs"][1]["output"], 2);
  // An unknown figure is sent as null. A zero would claim that nobody is listening.
  EXPECT_TRUE(status["outputs"][1]["listeners"].is_null());
  EXPECT_TRUE(status["outputs"][1]["bitsPerSecond"].is_null());
  EXPECT_EQ(status["programme"]["loudness"]["integratedLufs"], -23.0);
  EXPECT_EQ(status["programme"]["loudness"]["peakKind"], "true");
  // This value comes from the view and not from the levels hook, which gives whole numbers in this
  // test.
  EXPECT_EQ(status["levels"]["leftPeak"], -12.3);

  // The view is fetched anew for a later request, so the change shows without a restart.
  front_.SetView(test::NotStreaming());
  const nlohmann::json idle = nlohmann::json::parse(Get("/status.json").body);
  EXPECT_EQ(idle["streaming"], false);
  EXPECT_TRUE(idle["outputs"].empty());
  EXPECT_TRUE(idle["programme"]["loudness"].is_null());
}

// ---------------------------------------------------------------------------------------------
// Titles

TEST_F(ControlServerTest, PushedTitlesReachTheHookCleaned) {
  StartServer();
  // 415 means the body's type is not taken, 400 that the type is fine but no title is left in it.
  // In the chunked row the pieces "Chunk" and "ed!!" have to be joined before the title is read,
  // giving "Chunked!!".
  const struct {
    std::string headers;
    std::string body;
    int status;
    std::optional<std::string> title;
  } rows[] = {
      {kForm, "title=Artist+-+Song", 204, "Artist - Song"},
      {kForm, "station=x&title=Bj%C3%B6rk%0D%0AHyperballad", 204, "Bj\xC3\xB6rk Hyperballad"},
      {kPlain, "Plain\ttext title\n", 204, "Plain text title"},
      {"Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n", "5\r\nChunk\r\n4\r\ned!!\r\n0\r\n\r\n", 204,
       "Chunked!!"},
      {kForm, "title=", 400, {}},
      {kPlain, "\r\n\t", 400, {}},
      {kForm, "name=Song", 400, {}},
      {"Content-Type: text/plain; charset=iso-8859-1\r\n", "Bj\xF6rk", 415, {}},
      {"", "title=Song", 415, {}},
  };
  // Holds all titles accepted so far. Comparing the whole list after each row shows that a refused
  // push added nothing and that an accepted one arrived once and in order.
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    const HttpReply reply = Post("/title", row.headers, row.body);
    EXPECT_EQ(reply.status, row.status) << row.body;
    if (row.title) expected.push_back(*row.title);
    EXPECT_EQ(front_.Titles(), expected) << row.body;
  }
}

// A body over the limit is refused and changes nothing: announced too long (refused before it
// is sent), or growing too long in chunks; the limit itself is still taken.
TEST_F(ControlServerTest, BodyOverTheLimitIsRefused) {
  StartServer();
  {
    UniqueFd fd;
    ASSERT_TRUE(test::ConnectLoopback(fd, port_, 5000));
    // Announces 5000 bytes and sends none of them, so the answer has to come from the headers
    // alone.
    ASSERT_TRUE(test::WriteAll(fd.get(), "POST /title HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                             "\r\n" + kForm + "Content-Length: 5000\r\n\r\n"));
    const HttpReply reply = test::ParseReply(test::ReadUntilEof(fd.get(), 10000).bytes);
    EXPECT_EQ(reply.status, 413);
    ExpectSafetyHeaders(reply, "announced");
  }
  std::string chunked;
  // The chunk size 400 is hexadecimal, 1024 bytes. "title=" and 1018 letters fill the first chunk,
  // and four more bring the body to 5120. The first four add up to exactly 4096, so it is the
  // fifth that goes over, with no length announced beforehand.
  for (int i = 0; i < 5; ++i) chunked += "400\r\n" + std::string(i == 0 ? "title=" : "") + std::string(i == 0 ? 1018 : 1024, 'x') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(Post("/title", std::string(kForm) + "Transfer-Encoding: chunked\r\n", chunked).status, 413);
  // The chunked body began with a valid title field, so this also shows that the part received
  // before the limit was not used.
  EXPECT_TRUE(front_.Titles().empty());

  // Exactly the limit: a form whose other field fills it.
  const std::string body = "title=Fits&pad=" + std::string(4096 - 15, 'p');
  ASSERT_EQ(body.size(), 4096u);
  EXPECT_EQ(Post("/title", kForm, body).status, 204);
  EXPECT_EQ(front_.Titles(), std::vector<std::string>{"Fits"});
}

// ---------------------------------------------------------------------------------------------
// Token, origin, host

TEST_F(ControlServerTest, TokenIsRequiredOnEveryRoute) {
  const std::string token = "k9-LongEnoughToken";
  StartServer(Config(token));
  const struct {
    const char* what;
    std::string authorization;
    bool allowed;
  } rows[] = {
      {"none", "", false},
      {"wrong", "Authorization: Bearer k9-LongEnoughTokex\r\n", false},
      {"shorter", "Authorization: Bearer k9-LongEnough\r\n", false},
      {"longer", "Authorization: Bearer k9-LongEnoughToken0\r\n", false},
      {"another scheme", "Authorization: Basic k9-LongEnoughToken\r\n", false},
      {"right", "Authorization: Bearer k9-LongEnoughToken\r\n", true},
      {"right, scheme in small letters", "Authorization: bearer k9-LongEnoughToken\r\n", true},
  };
  // Counts the pushes that should have got through. A refused push must leave the number where it
  // was.
  size_t titles = 0;
  for (const auto& row : rows) {
    for (const char* path : {"/", "/metrics", "/status.json", "/events", "/nothing"}) {
      // With the right token a GET on /events would open a stream that does not end by itself;
      // HEAD goes through the same token check and finishes.
      const std::string request = std::string_view(path) == "/events"
                                      ? BuildRequest("HEAD", path, port_, row.authorization)
                                      : BuildRequest("GET", path, port_, row.authorization);
      const HttpReply reply = Exchange(port_, request);
      // Without the token the unknown path gives 401 like the others, so the answers do not show
      // which paths exist.
      const int expected = !row.allowed ? 401 : std::string_view(path) == "/nothing" ? 404 : 200;
      EXPECT_EQ(reply.status, expected) << row.what << " " << path;
      if (!row.allowed) {
        EXPECT_EQ(reply.Header("www-authenticate").value_or("<none>"), "Bearer") << row.what;
        // The refusal must not name the program either.
        EXPECT_EQ(reply.body.find("quorvalet"), std::string::npos) << row.what;
      }
      ExpectSafetyHeaders(reply, row.what);
    }
    const HttpReply pushed = Post("/title", std::string(kForm) + row.authorization, "title=Token+test");
    EXPECT_EQ(pushed.status, row.allowed ? 204 : 401) << row.what;
    if (row.allowed) ++titles;
    EXPECT_EQ(front_.Titles().size(), titles) << row.what;
  }
}

TEST_F(ControlServerTest, ForeignOriginsAndHostsAreRefused) {
  StartServer();
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
  // A browser sends a form post to another site without asking first, so the check of the Origin
  // header has to stop it when it arrives.
  EXPECT_EQ(Post("/title", std::string(kForm) + "Origin: http://evil.example\r\n", "title=Evil").status, 403);
  EXPECT_EQ(Post("/title", std::string(kForm) + "Origin: null\r\n", "title=Evil").status, 403);
  // The same address on another port is a foreign origin, and reading is refused just as pushing
  // is.
  EXPECT_EQ(Get("/status.json", "Origin: http://127.0.0.1:1\r\n").status, 403);
  EXPECT_TRUE(front_.Titles().empty());
  // A name rebound to this machine: its own origin, but not an address of ours.
  const std::string rebound = "evil.example:" + std::to_string(port_);
  // Written out by hand to choose the Host value freely. Host and Origin agree here, so the origin
  // check alone would let the request pass; it is the host name that gets it refused.
  const HttpReply reply = Exchange(port_, "GET /status.json HTTP/1.1\r\nHost: " + rebound + "\r\nOrigin: http://" +
                                              rebound + "\r\n\r\n");
  EXPECT_EQ(reply.status, 403);
  // The current title starts with "Artist", so its absence shows that the refusal gives away
  // nothing of the status.
  EXPECT_EQ(reply.body.find("Artist"), std::string::npos);

  EXPECT_EQ(Post("/title", std::string(kForm) + own, "title=Own+page").status, 204);
  EXPECT_EQ(Exchange(port_, "GET /metrics HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n").status, 200);
  EXPECT_EQ(front_.Titles(), std::vector<std::string>{"Own page"});
}

// ---------------------------------------------------------------------------------------------
// Addresses

bool Listening(int port) {
  UniqueFd fd;
  return test::ConnectLoopback(fd, port, 2000);
}

TEST(ControlServerAddress, BeyondLoopbackOnlyWithAToken) {
  const int port = test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  FakeFrontEnd front;
  for (const char* address : {"0.0.0.0", "::", "192.0.2.1", "[::]"}) {
    ControlServer server;
    ControlConfig config = Config();
    config.address = address;
    config.port = port;
    EXPECT_EQ(server.Start(config, front.Hooks()), ControlStartResult::TokenNeeded) << address;
    EXPECT_EQ(server.port(), 0) << address;
    // A socket bound to a wildcard address would answer on loopback too, so trying loopback is
    // enough to notice it.
    EXPECT_FALSE(Listening(port)) << address << ": nothing may listen";
  }
}

TEST(ControlServerAddress, RefusesWhatIsNoAddressOfOurs) {
  FakeFrontEnd front;
  for (const char* address : {"localhost", "example.org", "127.0.0.1:8080", "", " 127.0.0.1", "256.0.0.1", "::1::",
                              "[127.0.0.1]", "192.0.2.1"}) {
    ControlServer server;
    ControlConfig config = Config("token");  // so the address alone decides
    config.address = address;
    // 192.0.2.1 is an address literal, but none of this machine's: nothing is bound.
    EXPECT_EQ(server.Start(config, front.Hooks()), ControlStartResult::BadAddress) << address;
  }
}

TEST(ControlServerAddress, PortInUse) {
  // Keeps the port occupied until the test ends, so the server finds it taken.
  test::LoopbackListener taken;
  ASSERT_TRUE(taken.ok());
  FakeFrontEnd front;
  ControlServer server;
  ControlConfig config = Config();
  config.port = taken.port();
  EXPECT_EQ(server.Start(config, front.Hooks()), ControlStartResult::PortInUse);
}

TEST(ControlServerAddress, ServesOnIpv6Loopback) {
  UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  // Binding to port 0 lets the system pick a free port, so a failure here points to the missing
  // address and not to a port in use.
  if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    GTEST_SKIP() << "this machine has no IPv6 loopback";
  }
  probe.reset();
  FakeFrontEnd front;
  ControlServer server;
  ControlConfig config = Config();
  config.address = "::1";
  ASSERT_EQ(server.Start(config, front.Hooks()), ControlStartResult::Started);
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Reuses the address from the probe and adds the server's port, which the socket interface
  // expects in network byte order.
  at.sin6_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // An IPv6 address needs brackets in Host and Origin to keep its colons apart from the port. The
  // request passes both checks in that form.
  const std::string host = "[::1]:" + std::to_string(server.port());
  ASSERT_TRUE(test::WriteAll(fd.get(), "GET /status.json HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                           "\r\n\r\n"));
  EXPECT_EQ(test::ParseReply(test::ReadUntilEof(fd.get(), 10000).bytes).status, 200);
}

// ---------------------------------------------------------------------------------------------
// Bounds

// A client that sends nothing, and one that trickles its request a byte at a time (which the
// library's idle time-out alone would never end), both lose their connection once the request
// time-out passes.
TEST_F(ControlServerTest, SlowClientsAreDropped) {
  constexpr auto kTimeout = 500ms;
  StartServer(Config("", kTimeout));
  {
    UniqueFd fd;
    ASSERT_TRUE(test::ConnectLoopback(fd, port_, 5000));
    const Clock::time_point start = Clock::now();
    const test::ReadOutcome outcome = test::ReadUntilEof(fd.get(), 10000);
    const int64_t took = MsSince(start);
    // Either way of closing counts. What matters is that the connection ends and, as checked next,
    // that nothing was sent on it.
    EXPECT_TRUE(outcome.eof || outcome.reset);
    EXPECT_EQ(outcome.bytes, "");
    // The lower bound leaves 100 ms of slack below the time-out of 500 ms. The upper one is
    // generous for a busy machine, yet below the 10000 given to the read, so running into that
    // limit does not pass for a dropped connection.
    EXPECT_GE(took, 400);
    EXPECT_LT(took, 8000);
  }
  {
    UniqueFd fd;
    ASSERT_TRUE(test::ConnectLoopback(fd, port_, 5000));
    const Clock::time_point start = Clock::now();
    // Lacks the blank line that ends the headers, so the request stays incomplete however much of
    // it arrives. At 451 bytes and 20 ms each, sending it takes about nine seconds, far longer
    // than the time-out.
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(400, 'p');
    bool dropped = false;
    for (char c : request) {
      // MSG_NOSIGNAL makes a send on a closed connection return an error; without it SIGPIPE would
      // end the whole test program.
      if (::send(fd.get(), &c, 1, MSG_NOSIGNAL) != 1 || test::ClosedByPeer(fd.get())) {
        dropped = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    const int64_t took = MsSince(start);
    EXPECT_TRUE(dropped) << "the trickle lasted " << took << " ms";
    EXPECT_GE(took, 400);
  }
  // The server is as good as before.
  EXPECT_EQ(Get("/metrics").status, 200);
}

// The connections the server holds right now: libmicrohttpd gives each one a thread of its
// own, named "MHD-connection".
int ConnectionThreads() {
  int count = 0;
  std::error_code ec;
  // Each thread of this process has a directory here, and the server runs inside the test. Threads
  // may end during the walk, so errors go into ec and end the loop instead of throwing.
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = test::ReadTextFile(it->path() / "comm");
    // Linux keeps 15 characters of a thread's name. This prefix has 14, so it is not cut off.
    count += name.rfind("MHD-connection", 0) == 0 ? 1 : 0;
  }
  return count;
}

// A hundred clients that connect and say nothing: the server holds 16 of them at most, turns
// the others away, drops the silent ones after the request time-out, and answers a real
// request while the hundred are still there.
TEST_F(ControlServerTest, HundredConnectionsAtOnce) {
  StartServer(Config("", 1000ms));
  std::vector<UniqueFd> clients(100);
  // The result is ignored on purpose, since some of the hundred are expected to be turned away.
  for (UniqueFd& fd : clients) test::ConnectLoopback(fd, port_, 0);
  int most = 0;
  const Clock::time_point start = Clock::now();
  // Samples for two and a half times the request time-out, and so covers both the rush at the
  // start and the dropping of the silent clients.
  while (MsSince(start) < 2500) {
    most = std::max(most, ConnectionThreads());
    std::this_thread::sleep_for(5ms);
  }
  // Without this lower bound, a changed thread name would give a count of 0 and the limit of 16
  // would seem to hold.
  EXPECT_GE(most, 1) << "no connection thread seen: does the library still name them so?";
  EXPECT_LE(most, 16);
  // Starts without a 200 and is asked for again until a place is free, for 30 seconds at most. The
  // client sockets stay open in the vector meanwhile.
  HttpReply reply;
  while (reply.status != 200 && MsSince(start) < 30000) reply = Get("/metrics");
  EXPECT_EQ(reply.status, 200);
  EXPECT_LE(ConnectionThreads(), 16);
}

// ---------------------------------------------------------------------------------------------
// The event stream

// Reads an event stream as it comes, noting when each levels event arrived.
class EventClient {
 public:
  bool Open(int port) {
    if (!test::ConnectLoopback(fd_, port, 5000)) return false;
    return test::WriteAll(fd_.get(), BuildRequest("GET", "/events", port));
  }
  // Reads until `until`, or the end of the stream; false at the end.
  bool ReadUntil(Clock::time_point until) {
    char buffer[16384];
    while (Clock::now() < until) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The wait is at least 1 ms. The time left may round down to 0, which would make the loop
      // spin, or turn negative between the two clock reads, and poll takes a negative time-out as
      // waiting without end.
      if (::poll(&p, 1, std::max<int>(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              until - Clock::now()).count()))) != 1) {
        continue;
      }
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      raw_.append(buffer, static_cast<size_t>(n));
      // Parses everything received so far afresh, so an event split over two reads is recognised
      // once its rest has arrived.
      reply_ = test::ParseReply(raw_);
      // Adds one time for each levels event not yet noted. Events that come in the same read get
      // nearly the same time, so these are times of arrival and not of sending.
      const int levels = test::CountOf(reply_.body, "event: levels\n");
      while (static_cast<int>(levelTimes_.size()) < levels) levelTimes_.push_back(Clock::now());
    }
    return true;
  }
  const HttpReply& reply() const { return reply_; }
  const std::vector<Clock::time_point>& levelTimes() const { return levelTimes_; }
  bool ended() const { return ended_; }
  // The data of every event of this name, in order.
  std::vector<std::string> Data(const std::string& name) const {
    std::vector<std::string> out;
    const std::string marker = "event: " + name + "\ndata: ";
    for (size_t at = reply_.body.find(marker); at != std::string::npos; at = reply_.body.find(marker, at + 1)) {
      const size_t start = at + marker.size();
      // A blank line ends an event. One whose end has not arrived is left out, so callers do not
      // parse half a JSON text. From "event: status\ndata: {}\n\n" the result is "{}".
      const size_t end = reply_.body.find("\n\n", start);
      if (end == std::string::npos) break;
      out.push_back(reply_.body.substr(start, end - start));
    }
    return out;
  }

 private:
  UniqueFd fd_;
  std::string raw_;
  HttpReply reply_;
  std::vector<Clock::time_point> levelTimes_;
  bool ended_ = false;
};

TEST_F(ControlServerTest, EventsCarryTheMetersTenTimesASecondAndTheStatus) {
  StartServer();
  EventClient client;
  ASSERT_TRUE(client.Open(port_));
  // Waits for the first levels event before measuring, so the time needed to connect does not
  // count against the pace.
  ASSERT_TRUE(test::WaitUntil([&] { return client.ReadUntil(Clock::now() + 50ms) && !client.levelTimes().empty(); }, 10s));
  EXPECT_EQ(client.reply().status, 200);
  EXPECT_EQ(client.reply().Header("content-type").value_or(""), "text/event-stream");
  ExpectSafetyHeaders(client.reply(), "/events");
  const Clock::time_point first = client.levelTimes().front();
  client.ReadUntil(first + 1000ms);
  int inFirstSecond = 0;
  for (Clock::time_point t : client.levelTimes()) inFirstSecond += t <= first + 1000ms ? 1 : 0;
  // At one event every 100 ms, the times 0, 100 and so on up to 1000 make eleven, so one may come
  // late. Just the lower bound is checked.
  EXPECT_GE(inFirstSecond, 10);

  // Each levels event is the meters' record as the hook gave it.
  for (const std::string& data : client.Data("levels")) {
    const nlohmann::json levels = nlohmann::json::parse(data);
    EXPECT_EQ(levels["leftHold"], -1.0) << data;
    // The hook's values are whole numbers, which survive the way through JSON unchanged, so an
    // exact comparison works.
    EXPECT_EQ(levels["rightPeak"].get<double>(), levels["leftPeak"].get<double>() - 1.0) << data;
  }
  // The status came first, and a changed title follows soon after.
  std::vector<std::string> statuses = client.Data("status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(nlohmann::json::parse(statuses.front())["title"], "Artist - Title");
  ControlView changed = test::TwoOutputs();
  changed.title = "Next - Song";
  // The stream is open already, so the new title has to reach a client that asks for nothing more.
  front_.SetView(changed);
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        client.ReadUntil(Clock::now() + 50ms);
        statuses = client.Data("status");
        // Looks at the newest status. The earlier ones stay in the list, which was checked to be
        // non-empty and does not shrink.
        return nlohmann::json::parse(statuses.back())["title"] == "Next - Song";
      },
      10s));
}

TEST_F(ControlServerTest, EventStreamsLeaveRoomForOtherRequests) {
  StartServer();
  std::vector<std::unique_ptr<EventClient>> streams;
  // Each stream must have its 200 before the next is opened, so that the eight places are surely
  // taken when the ninth request comes. The total of 16 connections leaves the other half for
  // ordinary requests.
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<EventClient>());
    ASSERT_TRUE(streams.back()->Open(port_));
    ASSERT_TRUE(test::WaitUntil(
        [&] { return streams.back()->ReadUntil(Clock::now() + 20ms) && streams.back()->reply().status == 200; }, 10s));
  }
  const HttpReply refused = Get("/events");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("retry-after").value_or(""), "5");
  EXPECT_EQ(Get("/metrics").status, 200);
  EXPECT_EQ(Post("/title", kForm, "title=Still+room").status, 204);
  // One stream gone, one may come.
  streams.pop_back();
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        EventClient attempt;
        if (!attempt.Open(port_)) return false;
        attempt.ReadUntil(Clock::now() + 300ms);
        return attempt.reply().status == 200;
      },
      10s));
}

// Stop ends every connection, event streams and clients in the middle of a request among them,
// in bounded time; the port is free again at once.
TEST_F(ControlServerTest, StopIsBoundedWithClientsConnected) {
  const int port = test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ControlConfig config = Config();
  // A fixed port, so that the second start can ask for the very same one.
  config.port = port;
  StartServer(config);
  EventClient stream;
  ASSERT_TRUE(stream.Open(port_));
  ASSERT_TRUE(test::WaitUntil([&] { return stream.ReadUntil(Clock::now() + 20ms) && !stream.levelTimes().empty(); }, 10s));
  UniqueFd silent;
  ASSERT_TRUE(test::ConnectLoopback(silent, port_, 5000));
  UniqueFd halfway;
  ASSERT_TRUE(test::ConnectLoopback(halfway, port_, 5000));
  // Promises ten bytes and sends three, which leaves the server waiting in the middle of the body.
  ASSERT_TRUE(test::WriteAll(halfway.get(), "POST /title HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc"));
  // Gives the server time to take up the silent and the half-finished connection, so that Stop
  // really meets them.
  std::this_thread::sleep_for(200ms);

  const Clock::time_point start = Clock::now();
  server_.Stop();
  // The limit is half the request time-out of ten seconds. A Stop that merely waited for the idle
  // clients to time out would miss it.
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_EQ(server_.port(), 0);
  // Data sent before the stop may still be waiting in the socket, so the stream is read on until
  // its end shows.
  stream.ReadUntil(Clock::now() + 5s);
  EXPECT_TRUE(stream.ended());
  EXPECT_TRUE(test::WaitUntil([&] { return test::ClosedByPeer(silent.get()); }, 5s));
  EXPECT_TRUE(test::WaitUntil([&] { return test::ClosedByPeer(halfway.get()); }, 5s));
  // The three bytes of the unfinished push must not have been taken for a title.
  EXPECT_TRUE(front_.Titles().empty());

  // The connections just closed may linger in the system for a while, and that must not keep the
  // port from being bound again.
  ASSERT_EQ(server_.Start(config, front_.Hooks()), ControlStartResult::Started);
  EXPECT_EQ(server_.port(), port);
  EXPECT_EQ(Exchange(port, BuildRequest("GET", "/metrics", port)).status, 200);
}

}  // namespace
}  // namespace qv
