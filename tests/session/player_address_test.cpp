#include "session/player_address.h"

#include <gtest/gtest.h>

#include <string>

#include "scoped_variable.h"

namespace qv {
namespace {

TEST(PlayerAddress, WhatAPlayerOpensPerDestination) {
  struct Row {
    const char* what;
    int destination;
    const char* url;
    int port;
    const char* fileName;
    std::string expected;
    const char* sdpFile = "";  // the SDP file's path as the operator gave it
  };
  const Row rows[] = {
      {"Icecast2 mount", 3, "radio.example.net", 8000, "live.aac", "http://radio.example.net:8000/live.aac"},
      {"Icecast2, scheme typed, mount with its slash", 3, "http://radio.example.net", 8000, "/live.aac",
       "http://radio.example.net:8000/live.aac"},
      {"Icecast2 over TLS: listeners too", 3, "https://radio.example.net", 8443, "live.aac",
       "https://radio.example.net:8443/live.aac"},
      {"SHOUTcast serves at the root", 2, "http://radio.example.net", 8010, "ignored", "http://radio.example.net:8010/"},
      {"RTSP server", 0, "rtsp://media.example.net", 554, "live.sdp", "rtsp://media.example.net:554/live.sdp"},
      {"multicast: the SDP file at its place, not in the working directory", 1, "", 0, "x",
       "/var/state-test/quorvalet-encoder/multicast.sdp"},
      {"multicast: the SDP file where the operator put it", 1, "", 0, "x", "/srv/sdp/radio.sdp", "/srv/sdp/radio.sdp"},
      {"unknown destination", 7, "host", 1, "x", ""},
  };
  // The place the SDP file goes depends on the environment: a known one.
  const test::ScopedVariable state("STATE_DIRECTORY", nullptr);
  const test::ScopedVariable xdg("XDG_STATE_HOME", "/var/state-test");
  for (const Row& row : rows) {
    DialogValues v;
    v.destinationIndex = row.destination;
    v.url = row.url;
    v.port = row.port;
    v.fileName = row.fileName;
    v.sdpFile = row.sdpFile;
    EXPECT_EQ(PlayerAddress(v), row.expected) << row.what;
  }
}

}  // namespace
}  // namespace qv
