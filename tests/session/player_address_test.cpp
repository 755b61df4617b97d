#include "session/player_address.h"

#include <gtest/gtest.h>

#include <filesystem>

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
  };
  const Row rows[] = {
      {"Icecast2 mount", 3, "radio.example.net", 8000, "live.aac", "http://radio.example.net:8000/live.aac"},
      {"Icecast2, scheme typed, mount with its slash", 3, "http://radio.example.net", 8000, "/live.aac",
       "http://radio.example.net:8000/live.aac"},
      {"Icecast2 over TLS: listeners too", 3, "https://radio.example.net", 8443, "live.aac",
       "https://radio.example.net:8443/live.aac"},
      {"SHOUTcast serves at the root", 2, "http://radio.example.net", 8010, "ignored", "http://radio.example.net:8010/"},
      {"RTSP server", 0, "rtsp://media.example.net", 554, "live.sdp", "rtsp://media.example.net:554/live.sdp"},
      {"multicast: the SDP file in the working directory", 1, "", 0, "x",
       (std::filesystem::current_path() / "multicast.sdp").string()},
      {"unknown destination", 7, "host", 1, "x", ""},
  };
  for (const Row& row : rows) {
    DialogValues v;
    v.destinationIndex = row.destination;
    v.url = row.url;
    v.port = row.port;
    v.fileName = row.fileName;
    EXPECT_EQ(PlayerAddress(v), row.expected) << row.what;
  }
}

}  // namespace
}  // namespace qv
