// GStreamer's RTSP client (rtspsrc) as a player, for the tests of the built-in RTSP server: the
// stream's units as an ADTS file, written unbuffered, until SIGINT stops it. A small Python
// program run with the system interpreter, not gst-launch-1.0: it stops the player one step at
// a time (see the .cpp), so a failed exit is an error the player met, not a race within its
// own shutdown.
//
//   qv::test::ChildProcess player;
//   ASSERT_TRUE(player.Start(qv::test::GstRtspPlayer(url, "udp", dir / "heard.aac"), dir / "gst.log"));
//   ... the file grows ...
//   player.Signal(SIGINT);
//   EXPECT_EQ(player.WaitExit(10000), 0) << qv::test::ReadTextFile(dir / "gst.log");
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

// The command line of a player of url over the given rtspsrc protocols ("tcp", "udp").
std::vector<std::string> GstRtspPlayer(const std::string& url, const char* protocols,
                                       const std::filesystem::path& out);

}  // namespace qv::test
