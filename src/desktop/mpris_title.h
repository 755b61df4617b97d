// The "Media Player" title source: what the desktop's media player is playing, read from the
// MPRIS players on D-Bus. While a stream runs, the front ends poll it every few seconds from a
// worker thread and send the text on as the stream title.
//
// Which player: the first one (by bus name) whose PlaybackStatus is "Playing"; when none is
// playing, the first one by name that answers at all, so a paused player still names its
// track. A player that answers neither property within the time-out counts as absent: a hung
// player must not hold the poll up, and another player may still answer.
//
// The text: "Artist - Title" from xesam:artist (a list of strings, joined with ", "; a single
// string is taken too, as some players send one) and xesam:title; either alone when the other
// is missing or empty; "" when the player names neither. UTF-8.
//
// nullopt means "no media player": the bus cannot be reached, no name on it begins with
// "org.mpris.MediaPlayer2.", or none of those players answered.
//
// Bounds: every D-Bus call gives up after kMprisCallTimeoutMs. The property requests to all
// players go out together, so one poll takes at most about twice that (the name list, then
// the players), however many players hang. Given a stop event, the query also ends within
// kMprisStopCheckMs of its being set, with nullopt: STOP must not wait for a hung player. The
// calls still out are abandoned (QtDBus drops their late answers).
//
// Threads: any thread may call, without an event loop of its own. Every call goes out
// asynchronously; the answers arrive on QtDBus's own connection thread, and the caller waits
// for them (or the stop) on its own. QtDBus needs a QCoreApplication (or QApplication) to exist
// in the process before the first call, whichever thread makes it.
#pragma once

#include <optional>
#include <string>

class QDBusConnection;

namespace qv {

class Event;

// Long enough for a busy player to answer a property read, short against a poll period of
// a few seconds.
inline constexpr int kMprisCallTimeoutMs = 2000;
// How often a query that waits for an answer looks at its stop event.
inline constexpr int kMprisStopCheckMs = 10;

// The session bus of the desktop ($DBUS_SESSION_BUS_ADDRESS). stop, when given, abandons the
// query.
std::optional<std::string> QueryPlayerTitle(Event* stop = nullptr);
// A given bus; the tests pass a private one.
std::optional<std::string> QueryPlayerTitle(const QDBusConnection& bus, Event* stop = nullptr);

}  // namespace qv
