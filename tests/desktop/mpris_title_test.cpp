#include "desktop/mpris_title.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "metadata/metadata_runner.h"
#include "platform/event.h"
#include "private_bus.h"
#include "process.h"
#include "temp_dir.h"

namespace qv {
namespace {

constexpr int kBusStartTimeoutMs = 10000;
constexpr int kPlayerStartTimeoutMs = 10000;
constexpr int kPlayerStopTimeoutMs = 10000;
// How long a test waits for a query before calling it hung: far above the query's own bound
// (about two call time-outs), far below the 25 s a D-Bus call waits when nobody bounds it.
constexpr int kQueryHungMs = 20000;
// How long a player that never answers stays stuck if its test forgets to free it.
constexpr int kStuckPlayerMaxMs = 60000;

const QString kPlayerPath = QStringLiteral("/org/mpris/MediaPlayer2");

using test::EnsureCoreApplication;

// A private message bus of our own, so the tests never see (or disturb) the desktop's players.
class PrivateBus {
 public:
  bool Start() {
    if (!dir_.ok()) return false;
    const std::string daemon = test::FindOnPath("dbus-daemon");
    if (daemon.empty()) return false;
    const std::filesystem::path config = dir_ / "bus.conf";
    if (!test::WritePrivateBusConfig(config, dir_ / "bus")) return false;
    const std::filesystem::path out = dir_ / "address";
    if (!daemon_.Start({daemon, "--config-file=" + config.string(), "--nofork", "--print-address=1"}, {}, {}, out,
                       dir_ / "daemon.log")) {
      return false;
    }
    // The address is printed once the bus listens.
    if (!test::WaitForText(out, "\n", 1, kBusStartTimeoutMs, &daemon_)) return false;
    std::string text = test::ReadTextFile(out);
    address_ = QString::fromStdString(text.substr(0, text.find('\n')));
    return !address_.isEmpty();
  }

  const QString& address() const { return address_; }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_{"qv-mpris"};
  test::ChildProcess daemon_;
  QString address_;
};

// The two MPRIS properties the reader asks for; QtDBus answers Properties.Get from them.
class PlayerObject : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
  Q_PROPERTY(QVariantMap Metadata READ metadata)

 public:
  PlayerObject(QString status, QVariantMap metadata) : status_(std::move(status)), metadata_(std::move(metadata)) {}
  QString playbackStatus() const { return status_; }
  QVariantMap metadata() const { return metadata_; }

 private:
  QString status_;
  QVariantMap metadata_;
};

struct PlayerSetup {
  QString name;  // the bus name, e.g. "org.mpris.MediaPlayer2.qvtest"
  QString status = QStringLiteral("Playing");
  QVariantMap metadata;
  bool answers = true;  // false: owns its name but its thread never serves a call
};

// A media player on its own thread and connection. Its thread must turn its event loop for
// it to answer, and the query under test blocks the thread that calls it, so the player can
// never share that thread.
class TestPlayer : public QThread {
 public:
  TestPlayer(QString busAddress, PlayerSetup setup) : address_(std::move(busAddress)), setup_(std::move(setup)) {
    static std::atomic<int> next{0};
    connectionName_ = QStringLiteral("qv-player-%1").arg(next++);
  }
  ~TestPlayer() override {
    release_.release();
    quit();
    if (!wait(QDeadlineTimer(kPlayerStopTimeoutMs))) {
      ADD_FAILURE() << "player thread did not end";
      std::abort();  // destroying a running QThread would abort anyway; say why first
    }
  }

  // Starts the thread; true once the player owns its name on the bus.
  bool StartAndRegister() {
    std::future<bool> ready = ready_.get_future();
    start();
    return ready.wait_for(std::chrono::milliseconds(kPlayerStartTimeoutMs)) == std::future_status::ready &&
           ready.get();
  }

 protected:
  void run() override {
    bool ok = false;
    {
      // Made on this thread, so QtDBus delivers its calls here from the start.
      QDBusConnection bus = QDBusConnection::connectToBus(address_, connectionName_);
      PlayerObject player(setup_.status, setup_.metadata);
      ok = bus.isConnected() && bus.registerObject(kPlayerPath, &player, QDBusConnection::ExportAllProperties) &&
           bus.registerService(setup_.name);
      ready_.set_value(ok);
      if (ok && setup_.answers) {
        exec();
      } else if (ok) {
        (void)release_.try_acquire_for(std::chrono::milliseconds(kStuckPlayerMaxMs));
      }
      bus.unregisterObject(kPlayerPath);
    }
    QDBusConnection::disconnectFromBus(connectionName_);
  }

 private:
  QString address_;
  PlayerSetup setup_;
  QString connectionName_;
  std::promise<bool> ready_;
  std::binary_semaphore release_{0};
};

QVariantMap Metadata(const QVariant& artist, const QVariant& title) {
  QVariantMap map;
  map.insert(QStringLiteral("mpris:trackid"),
             QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/qvtest/track/1"))));
  if (artist.isValid()) map.insert(QStringLiteral("xesam:artist"), artist);
  if (title.isValid()) map.insert(QStringLiteral("xesam:title"), title);
  return map;
}

QVariantMap TitleOnly(const char* title) { return Metadata({}, QString::fromUtf8(title)); }

struct QueryResult {
  std::optional<std::string> title;
  std::chrono::milliseconds took{0};
};

// Runs the query on a plain std::thread, as the front ends do, with no event loop on either
// thread. nullopt when it did not end within kQueryHungMs (the thread is then left behind;
// the test has failed and the process ends soon).
std::optional<QueryResult> QueryOnWorker(const QDBusConnection& bus) {
  auto done = std::make_shared<std::promise<QueryResult>>();
  std::future<QueryResult> result = done->get_future();
  std::thread worker([bus, done] {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> title = QueryPlayerTitle(bus);
    done->set_value({std::move(title), std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)});
  });
  if (result.wait_for(std::chrono::milliseconds(kQueryHungMs)) != std::future_status::ready) {
    worker.detach();
    return std::nullopt;
  }
  worker.join();
  return result.get();
}

class MprisTitleTest : public testing::Test {
 protected:
  void SetUp() override {
    EnsureCoreApplication();
    // QtDBus works out a registered type's signature the first time it is needed and stores it
    // without a check: two player threads answering at once for the first time both store it,
    // and the second frees the text the first is still reading. Worked out here, before any
    // player runs, it is only ever read.
    for (const QMetaType type : {QMetaType::fromType<QVariantMap>(), QMetaType::fromType<QVariantList>(),
                                 QMetaType::fromType<QStringList>(), QMetaType::fromType<QDBusObjectPath>(),
                                 QMetaType::fromType<QDBusVariant>(), QMetaType::fromType<QDBusSignature>()}) {
      QDBusMetaType::typeToSignature(type);
    }
    ASSERT_TRUE(bus_.Start()) << "dbus-daemon did not start";
    static std::atomic<int> next{0};
    queryName_ = QStringLiteral("qv-query-%1").arg(next++);
    query_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus_.address(), queryName_));
    ASSERT_TRUE(query_->isConnected()) << query_->lastError().message().toStdString();
  }

  void TearDown() override {
    players_.clear();
    query_.reset();
    QDBusConnection::disconnectFromBus(queryName_);
  }

  void AddPlayer(PlayerSetup setup) {
    auto player = std::make_unique<TestPlayer>(bus_.address(), setup);
    ASSERT_TRUE(player->StartAndRegister()) << "player " << setup.name.toStdString() << " did not register";
    players_.push_back(std::move(player));
  }

  QueryResult Query() {
    std::optional<QueryResult> result = QueryOnWorker(*query_);
    if (!result) {
      ADD_FAILURE() << "the query did not end within " << kQueryHungMs << " ms";
      return {};
    }
    return *result;
  }

  PrivateBus bus_;
  QString queryName_;
  std::unique_ptr<QDBusConnection> query_;
  std::vector<std::unique_ptr<TestPlayer>> players_;
};

// Names parameterised cases after their row.
template <class Row>
std::string RowName(const testing::TestParamInfo<Row>& row) {
  return row.param.name;
}

// What one playing player's metadata becomes.
struct TextCase {
  const char* name;
  QVariant artist;  // invalid: the key is missing
  QVariant title;
  std::string expected;
};

void PrintTo(const TextCase& row, std::ostream* os) { *os << row.name; }

class MprisTitleTextTest : public MprisTitleTest, public testing::WithParamInterface<TextCase> {};

TEST_P(MprisTitleTextTest, FormatsArtistAndTitle) {
  const TextCase& row = GetParam();
  AddPlayer({QStringLiteral("org.mpris.MediaPlayer2.qvtest"), QStringLiteral("Playing"),
             Metadata(row.artist, row.title)});
  EXPECT_EQ(Query().title, std::optional<std::string>(row.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Metadata, MprisTitleTextTest,
    testing::Values(
        TextCase{"ArtistsAndTitle", QStringList{"A", "B"}, QStringLiteral("T"), "A, B - T"},
        TextCase{"TitleOnly", {}, QStringLiteral("T"), "T"},
        TextCase{"ArtistOnly", QStringList{"A"}, {}, "A"},
        TextCase{"Neither", {}, {}, ""},
        TextCase{"EmptyArtistListAndTitle", QStringList{}, QStringLiteral("T"), "T"},
        TextCase{"EmptyArtistEntriesSkipped", QStringList{"", "B"}, QStringLiteral("T"), "B - T"},
        TextCase{"ArtistAsSingleString", QStringLiteral("A"), QStringLiteral("T"), "A - T"},
        TextCase{"NonAsciiAsUtf8", QStringList{QString::fromUtf8("Sigur R\xC3\xB3s")},
                 QString::fromUtf8("Hopp\xC3\xADpolla \xE2\x99\xAA"), "Sigur R\xC3\xB3s - Hopp\xC3\xADpolla \xE2\x99\xAA"}),
    RowName<TextCase>);

// Which of several players names the title. The players register in the order given, so a
// reader that took "the first to appear" instead of "the first by name" shows.
struct ChoiceCase {
  const char* name;
  std::vector<PlayerSetup> players;
  std::optional<std::string> expected;
};

void PrintTo(const ChoiceCase& row, std::ostream* os) { *os << row.name; }

class MprisPlayerChoiceTest : public MprisTitleTest, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(MprisPlayerChoiceTest, PicksThePlayingPlayerElseTheFirstByName) {
  for (const PlayerSetup& setup : GetParam().players) AddPlayer(setup);
  // Query fails the test when the call outlives kQueryHungMs (a hung player left unbounded).
  EXPECT_EQ(Query().title, GetParam().expected);
}

PlayerSetup Player(const char* suffix, const char* status, const char* title, bool answers = true) {
  return {QStringLiteral("org.mpris.MediaPlayer2.") + QString::fromUtf8(suffix), QString::fromUtf8(status),
          TitleOnly(title), answers};
}

INSTANTIATE_TEST_SUITE_P(
    Players, MprisPlayerChoiceTest,
    testing::Values(
        ChoiceCase{"SecondByNamePlaying", {Player("aaa", "Paused", "First"), Player("qvother", "Playing", "Second")},
                   "Second"},
        ChoiceCase{"PlayingRegisteredFirstStillWins",
                   {Player("zzz", "Playing", "Last"), Player("aaa", "Stopped", "First")}, "Last"},
        ChoiceCase{"NonePlayingFirstByName", {Player("qvother", "Paused", "Other"), Player("qvtest", "Stopped", "Test")},
                   "Other"},
        ChoiceCase{"NoPlayer", {}, std::nullopt},
        // Only names under the MPRIS prefix are players, even when they serve the same object.
        ChoiceCase{"OtherServicesAreNoPlayers",
                   {{QStringLiteral("org.example.qvtest"), QStringLiteral("Playing"), TitleOnly("Not a player")},
                    {QStringLiteral("org.mpris.MediaPlayer2"), QStringLiteral("Playing"), TitleOnly("Not a player")}},
                   std::nullopt},
        // A player that owns its name but never answers is skipped within the call time-out.
        ChoiceCase{"HungPlayerAlone", {Player("aaa", "Playing", "Hung", false)}, std::nullopt},
        ChoiceCase{"HungPlayerBesideAnother",
                   {Player("aaa", "Playing", "Hung", false), Player("bbb", "Paused", "Answered")}, "Answered"}),
    RowName<ChoiceCase>);

TEST_F(MprisTitleTest, HungPlayersAreBoundedByTheCallTimeOut) {
  // Three hung players, two calls each: asked one after the other they would cost six
  // time-outs; asked together, one. Three time-outs plus slack is the loose bound.
  AddPlayer(Player("aaa", "Playing", "Hung", false));
  AddPlayer(Player("bbb", "Playing", "Hung too", false));
  AddPlayer(Player("ccc", "Paused", "Hung as well", false));
  const QueryResult result = Query();
  EXPECT_EQ(result.title, std::nullopt);
  EXPECT_GE(result.took.count(), kMprisCallTimeoutMs / 2) << "the hung players were not asked at all";
  EXPECT_LT(result.took.count(), 3 * kMprisCallTimeoutMs + 2000);
}

// STOP (and closing the window) while the media player source waits for a player that never
// answers: the title source's Stop returns at once instead of waiting out the calls' time-outs,
// and nothing is reported for the abandoned poll.
TEST_F(MprisTitleTest, StopAbandonsAPollThatWaitsForAHungPlayer) {
  // Hangs far longer than any bound here (kStuckPlayerMaxMs).
  AddPlayer(Player("aaa", "Playing", "Hung", false));
  std::promise<void> asked;
  std::once_flag askedOnce;
  std::atomic<int> titles{0};
  std::atomic<int> failures{0};
  MetadataRunner::Callbacks callbacks;
  callbacks.onTitle = [&](std::optional<std::string>) { ++titles; };
  callbacks.onFailure = [&](MetadataFailure) { ++failures; };
  callbacks.queryPlayer = [&, bus = *query_](Event& stop) {
    std::call_once(askedOnce, [&] { asked.set_value(); });
    return QueryPlayerTitle(bus, &stop);
  };
  MetadataConfig config;
  config.source = MetadataSource::MediaPlayer;
  config.period = std::chrono::milliseconds(100);
  MetadataRunner runner;
  ASSERT_TRUE(runner.Start(config, std::move(callbacks)));
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::milliseconds(kQueryHungMs)), std::future_status::ready);
  // Time for the query to get past the name list (the private bus answers in about a
  // millisecond) to the player's calls, which hang. On a slow day the stop may come during the
  // name list instead; that wait is abandoned the same way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const auto start = std::chrono::steady_clock::now();
  runner.Stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Waiting for the hung player would take up to two call time-outs (4 s).
  EXPECT_LT(took.count(), 1500);
  std::printf("Stop took %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_FALSE(runner.running());
  EXPECT_EQ(titles, 0);
  EXPECT_EQ(failures, 0);
}

TEST_F(MprisTitleTest, AnswersOnTheCallingThreadWithoutAnEventLoop) {
  AddPlayer({QStringLiteral("org.mpris.MediaPlayer2.qvtest"), QStringLiteral("Playing"),
             Metadata(QStringList{"A"}, QStringLiteral("T"))});
  EXPECT_EQ(QueryPlayerTitle(*query_), std::optional<std::string>("A - T"));
}

TEST_F(MprisTitleTest, UnreachableBusIsNoPlayer) {
  const QString name = QStringLiteral("qv-nobus");
  {
    const QDBusConnection nowhere = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=") + QString::fromStdString((bus_.dir() / "nobody-listens").string()), name);
    ASSERT_FALSE(nowhere.isConnected());
    const std::optional<QueryResult> result = QueryOnWorker(nowhere);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->title, std::nullopt);
  }
  QDBusConnection::disconnectFromBus(name);
}

// QtDBus opens the session bus once per process, from the environment at that moment, and
// keeps it; so this test's bus is one for the whole process, started on first use.
PrivateBus* ProcessSessionBus() {
  static PrivateBus bus;
  static const bool started = [] {
    // Someone else's session bus, opened earlier in this process, would be the one asked.
    if (QDBusConnection(QStringLiteral("qt_default_session_bus")).isConnected()) return false;
    return bus.Start() && ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().toUtf8().constData(), 1) == 0;
  }();
  return started ? &bus : nullptr;
}

TEST(MprisSessionBusTest, DefaultOverloadReadsTheSessionBus) {
  EnsureCoreApplication();
  const PrivateBus* bus = ProcessSessionBus();
  if (bus == nullptr) GTEST_SKIP() << "the session bus was opened elsewhere in this process or did not start";
  {
    TestPlayer player(bus->address(), {QStringLiteral("org.mpris.MediaPlayer2.qvtest"), QStringLiteral("Playing"),
                                       Metadata(QStringList{"Session"}, QStringLiteral("Bus"))});
    ASSERT_TRUE(player.StartAndRegister());
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> result = done->get_future();
    std::thread worker([done] { done->set_value(QueryPlayerTitle()); });
    if (result.wait_for(std::chrono::milliseconds(kQueryHungMs)) != std::future_status::ready) {
      worker.detach();
      FAIL() << "the query did not end within " << kQueryHungMs << " ms";
    }
    worker.join();
    EXPECT_EQ(result.get(), std::optional<std::string>("Session - Bus"));
  }
}

}  // namespace
}  // namespace qv

#include "mpris_title_test.moc"
