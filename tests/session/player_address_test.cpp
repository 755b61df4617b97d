/*
 * Checks the string PlayerAddress derives from a StreamRequest, one table row per case. HTTP and
 * RTSP rows expect a URL, multicast rows a file path and the serving-only row nothing. The
 * environment is pinned before the loop, since one multicast row depends on it.
 */
#include "session/player_address.h"

#include <gtest/gtest.h>

#include <string>

#include "scoped_variable.h"

namespace qv {
namespace {

TEST(PlayerAddress, WhatAPlayerOpensPerDestination) {
  struct Row {
    const char* what;
    Destination destination;
    const char* url;
    int port;
    const char* fileName;
    std::string expected;
    const char* sdpFile = "";  // the SDP file's path as the operator gave it
  };
  using enum Destination;
  const Row rows[] = {
      {"Icecast2 mount", Icecast2, "radio.example.net", 8000, "live.aac", "http://radio.example.net:8000/live.aac"},
      {"Icecast2, scheme typed, mount with its slash", Icecast2, "http://radio.example.net", 8000, "/live.aac",
       "http://radio.example.net:8000/live.aac"},
      {"Icecast2 over TLS: listeners too", Icecast2, "https://radio.example.net", 8443, "live.aac",
       "https://radio.example.net:8443/live.aac"},
      {"SHOUTcast serves at the root", Shoutcast, "http://radio.example.net", 8010, "ignored",
       "http://radio.example.net:8010/"},
      {"RTSP server", RtspPush, "rtsp://media.example.net", 554, "live.sdp",
       "rtsp://media.example.net:554/live.sdp"},
      {"multicast: the SDP file at its place, not in the working directory", RtpMulticast, "", 0, "x",
       "/var/state-test/quorvalet-encoder/multicast.sdp"},
      {"multicast: the SDP file where the operator put it", RtpMulticast, "", 0, "x", "/srv/sdp/radio.sdp",
       "/srv/sdp/radio.sdp"},
      {"serving only", ServeOnly, "host", 1, "x", ""},
  };
  // The place the SDP file goes depends on the environment: a known one.
  const test::ScopedVariable state("STATE_DIRECTORY", nullptr);
  // The default multicast path is built on this value, so both variables must stay in place until
  // the loop has ended.
  const test::ScopedVariable xdg("XDG_STATE_HOME", "/var/state-test");
  for (const Row& row : rows) {
    // A new request for each row, so that no field carries over from the one before.
    StreamRequest v;
    v.destination = row.destination;
    v.url = row.url;
    // Multicast and serving-only rows set port and fileName too, yet neither shows up in their
    // expected result.
    v.port = row.port;
    v.fileName = row.fileName;
    v.sdpFile = row.sdpFile;
    EXPECT_EQ(PlayerAddress(v), row.expected) << row.what;
  }
}

}  // namespace
}  // namespace qv
