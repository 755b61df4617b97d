// Views of a stream as a front end hands them to the control port, shared by its tests: two
// outputs, nothing measured yet, loudness off, not streaming.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "control/control_server.h"

namespace qv::test {

using namespace std::chrono_literals;

inline OutputStatus Output(size_t index, std::string name, bool connected) {
  OutputStatus o;
  o.output = index;
  o.name = std::move(name);
  o.connected = connected;
  o.stats.connected = connected;
  return o;
}

// Streaming to two servers, the second one down, loudness measured with true peaks.
inline ControlView TwoOutputs() {
  ControlView v;
  v.streaming = true;
  v.statusLines = {"Connected to server.", "Sent title."};
  v.title = "Artist - Title";
  OutputStatus main = Output(0, "main", true);
  main.stats.bytesSent = 1234567;
  main.stats.unitsSent = 5432;
  main.stats.bytesSinceConnect = 34567;
  main.stats.unitsSinceConnect = 152;
  main.stats.bitsPerSecond = 32100.5;
  main.stats.rateWindow = 10000ms;
  main.stats.reconnections = 2;
  main.stats.overruns = 1;
  main.stats.connectedTime = 754500ms;
  main.stats.totalConnectedTime = 3723000ms;
  main.stats.listeners = 3;
  OutputStatus backup = Output(1, "backup", false);
  backup.stats.bytesSent = 1000;
  backup.stats.unitsSent = 4;
  backup.stats.overruns = 1;
  backup.stats.totalConnectedTime = 2500ms;
  v.outputs = {main, backup};
  LoudnessReading r;
  r.momentaryLufs = -20.25;
  r.shortTermLufs = -21.5;
  r.integratedLufs = -23.0;
  r.rangeLu = 5.75;
  r.truePeak = true;
  r.peakDb = {-1.5, -0.25};
  v.programme.loudness = r;
  v.programme.silentFor = 1500ms;
  v.programme.clippingAlarms = 3;
  v.programme.measured = 754000ms;
  v.programme.channels = 2;
  v.levels = LevelRecord{-12.3f, -11.0f, -6.0f, -5.5f};
  return v;
}

// ENCODE a moment ago: not connected yet, the meter made but no figure of it exists.
inline ControlView NothingMeasured() {
  ControlView v;
  v.streaming = true;
  v.statusLines = {"Connecting..."};
  v.outputs = {Output(0, "main", false)};
  v.programme.loudness = LoudnessReading{};
  v.programme.channels = 2;
  return v;
}

// Loudness off, the silence alarm standing, a server that reports no listeners (known: 0).
inline ControlView LoudnessOff() {
  ControlView v;
  v.streaming = true;
  v.statusLines = {"Connected to server."};
  v.title = "Jingle";
  OutputStatus main = Output(0, "main", true);
  main.stats.bytesSent = 20;
  main.stats.unitsSent = 1;
  main.stats.connectedTime = 999ms;
  main.stats.totalConnectedTime = 999ms;
  main.stats.listeners = 0;
  v.outputs = {main};
  v.programme.silent = true;
  v.programme.silentFor = 65000ms;
  v.programme.measured = 70000ms;
  v.programme.channels = 1;
  return v;
}

inline ControlView NotStreaming() {
  ControlView v;
  v.statusLines = {"Ready."};
  return v;
}

}  // namespace qv::test
