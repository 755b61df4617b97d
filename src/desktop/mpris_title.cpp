#include "desktop/mpris_title.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QLatin1String>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "platform/event.h"

namespace qv {
namespace {

const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kBusInterface = QStringLiteral("org.freedesktop.DBus");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// Every MPRIS player owns a name with this prefix (the dot keeps out names that merely start
// alike) and serves its state on this object and interface.
const QString kPlayerNamePrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString kPlayerPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");

const QString kPlaying = QStringLiteral("Playing");
const QString kArtistKey = QStringLiteral("xesam:artist");
const QString kTitleKey = QStringLiteral("xesam:title");

// Waits until the call has its answer (an error once its own time-out has passed), or until
// stop is set: false then, and the call is left to QtDBus. The answer is stored by QtDBus's
// connection thread, so the waiting thread needs no event loop. Without a stop, a plain wait.
bool AwaitAnswer(QDBusPendingCall& call, Event* stop) {
  if (stop == nullptr) {
    call.waitForFinished();
    return true;
  }
  while (!call.isFinished()) {
    if (WaitForEvent(*stop, kMprisStopCheckMs)) return false;
  }
  return true;
}

// Asks the bus for the names on it, without waiting for the answer.
QDBusPendingCall AskNames(const QDBusConnection& bus) {
  const QDBusMessage request = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusInterface,
                                                              QStringLiteral("ListNames"));
  return bus.asyncCall(request, kMprisCallTimeoutMs);
}

// The MPRIS names in the bus's answer to AskNames, sorted so "the first player" is the same on
// every poll; nullopt when the bus did not answer.
std::optional<QStringList> PlayerNames(const QDBusPendingCall& call) {
  const QDBusMessage reply = call.reply();
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  QStringList players;
  for (const QString& name : reply.arguments().constFirst().toStringList()) {
    if (name.startsWith(kPlayerNamePrefix)) players.append(name);
  }
  players.sort();
  return players;
}

// Sends Properties.Get for one player property without waiting for the answer.
QDBusPendingCall AskProperty(const QDBusConnection& bus, const QString& player, const QString& property) {
  QDBusMessage request =
      QDBusMessage::createMethodCall(player, kPlayerPath, kPropertiesInterface, QStringLiteral("Get"));
  request << kPlayerInterface << property;
  return bus.asyncCall(request, kMprisCallTimeoutMs);
}

// The value in an answer to AskProperty, or nullopt for an error or no answer.
std::optional<QVariant> PropertyValue(const QDBusPendingCall& call) {
  const QDBusMessage reply = call.reply();
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  // Get answers a variant; QtDBus hands it over wrapped once more.
  const QVariant outer = reply.arguments().constFirst();
  return outer.canConvert<QDBusVariant>() ? outer.value<QDBusVariant>().variant() : outer;
}

// Metadata is an a{sv}, which QtDBus leaves as a QDBusArgument to be taken apart here.
QVariantMap AsMap(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
    return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
  }
  return value.toMap();
}

QString ArtistText(const QVariant& artist) {
  QStringList names;
  if (artist.metaType() == QMetaType::fromType<QDBusArgument>()) {
    names = qdbus_cast<QStringList>(artist.value<QDBusArgument>());
  } else if (artist.metaType() == QMetaType::fromType<QStringList>()) {
    names = artist.toStringList();
  } else if (artist.metaType() == QMetaType::fromType<QString>()) {
    names.append(artist.toString());
  }
  // An empty entry would leave a stray ", " in the title.
  names.removeAll(QString());
  return names.join(QStringLiteral(", "));
}

QString TitleText(const QVariantMap& metadata) {
  const QString artist = ArtistText(metadata.value(kArtistKey));
  const QVariant titleValue = metadata.value(kTitleKey);
  const QString title =
      titleValue.metaType() == QMetaType::fromType<QString>() ? titleValue.toString() : QString();
  if (artist.isEmpty()) return title;
  if (title.isEmpty()) return artist;
  return artist + QStringLiteral(" - ") + title;
}

struct PlayerCalls {
  QDBusPendingCall status;
  QDBusPendingCall metadata;
};

struct PlayerState {
  bool playing = false;
  QVariantMap metadata;
};

}  // namespace

std::optional<std::string> QueryPlayerTitle(Event* stop) {
  return QueryPlayerTitle(QDBusConnection::sessionBus(), stop);
}

std::optional<std::string> QueryPlayerTitle(const QDBusConnection& bus, Event* stop) {
  if (!bus.isConnected()) return std::nullopt;
  QDBusPendingCall names = AskNames(bus);
  if (!AwaitAnswer(names, stop)) return std::nullopt;
  const std::optional<QStringList> players = PlayerNames(names);
  if (!players || players->isEmpty()) return std::nullopt;

  // All requests first, then the answers: a hung player costs one time-out, not one per call.
  QList<PlayerCalls> calls;
  calls.reserve(players->size());
  for (const QString& player : *players) {
    calls.append(PlayerCalls{AskProperty(bus, player, QStringLiteral("PlaybackStatus")),
                             AskProperty(bus, player, QStringLiteral("Metadata"))});
  }

  std::optional<PlayerState> chosen;
  for (PlayerCalls& call : calls) {
    if (!AwaitAnswer(call.status, stop) || !AwaitAnswer(call.metadata, stop)) return std::nullopt;
    const std::optional<QVariant> status = PropertyValue(call.status);
    const std::optional<QVariant> metadata = PropertyValue(call.metadata);
    if (!status && !metadata) continue;  // absent: it did not answer
    PlayerState state{status && status->toString() == kPlaying, metadata ? AsMap(*metadata) : QVariantMap()};
    if (state.playing) {
      chosen = std::move(state);
      break;
    }
    if (!chosen) chosen = std::move(state);
  }
  if (!chosen) return std::nullopt;
  return TitleText(chosen->metadata).toStdString();
}

}  // namespace qv
