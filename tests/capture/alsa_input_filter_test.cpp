// Which ALSA PCMs the device list shows and under which name, for hint records as the machine's
// configuration would give them: cards, plugins, and the routes into the sound server with the
// server answering (PulseAudio or PipeWire) or not.
#include "capture/alsa_input_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

using Server = SoundServerKind;

// The descriptions the sound server's ALSA packages give their PCMs.
constexpr const char* kPulseDesc = "PulseAudio Sound Server";
constexpr const char* kPulseDefaultDesc = "Playback/recording through the PulseAudio sound server";
constexpr const char* kPipeWireDesc = "PipeWire Sound Server";
constexpr const char* kCardDesc = "HDA Intel PCH, ALC892 Analog\nDefault Audio Device";

AlsaPcmHint Pcm(const char* name, const char* description, const char* type, const char* ioid = "") {
  return AlsaPcmHint{name, description, ioid, type};
}

AlsaPcmHint OwnServer(AlsaPcmHint hint) {
  hint.ownServer = true;
  return hint;
}

AlsaPcmHint WithFallback(AlsaPcmHint hint) {
  hint.hasFallback = true;
  return hint;
}

std::string Labelled(const std::string& name) { return name + kNoServerLabel; }

struct Row {
  const char* what;
  AlsaPcmHint hint;
  Server server;
  std::optional<std::string> shown;  // nullopt: left out
};

TEST(SelectAlsaInputs, KeepsInputsDropsRoutesIntoTheAnsweringServerLabelsThemWithoutOne) {
  const Row rows[] = {
      // Cards and what a person records from: kept whatever the server does, named by the
      // description's first line (the PCM's name when there is none).
      {"card default", Pcm("sysdefault:CARD=PCH", kCardDesc, "hw"), Server::PulseAudio, "HDA Intel PCH, ALC892 Analog"},
      {"card default", Pcm("sysdefault:CARD=PCH", kCardDesc, "hw"), Server::None, "HDA Intel PCH, ALC892 Analog"},
      {"default that is the card's", Pcm("default", kCardDesc, "dsnoop"), Server::PulseAudio,
       "HDA Intel PCH, ALC892 Analog"},
      {"input-only card PCM", Pcm("dsnoop:CARD=PCH,DEV=0", "Mic", "dsnoop", "Input"), Server::PipeWire, "Mic"},
      {"no description", Pcm("plughw:CARD=PCH,DEV=0", "", "plug"), Server::None, "plughw:CARD=PCH,DEV=0"},
      {"a file PCM over the pulse plugin plays its file", Pcm("qvtest", "Test input", "file"), Server::PulseAudio,
       "Test input"},

      // Output-only, converters, unpaced, unresolvable: never listed.
      {"output only", Pcm("mic_out", "Out", "hw", "Output"), Server::None, std::nullopt},
      {"speaker layout", Pcm("surround51:CARD=PCH,DEV=0", "5.1", "route"), Server::None, std::nullopt},
      {"digital output", Pcm("hdmi:CARD=HDMI,DEV=0", "HDMI", "hw"), Server::None, std::nullopt},
      {"front", Pcm("front:CARD=PCH,DEV=0", "Front", "hw"), Server::None, std::nullopt},
      {"null is not paced", Pcm("null", "Discard all samples", "null"), Server::None, std::nullopt},
      {"rate converter", Pcm("lavrate", "Rate Converter", "rate"), Server::None, std::nullopt},
      {"output mixer", Pcm("dmix:CARD=PCH", "Mix", "dmix"), Server::None, std::nullopt},
      {"definition that does not resolve", Pcm("broken", "Broken", ""), Server::None, std::nullopt},
      {"nameless hint", Pcm("", "Nameless", "hw"), Server::None, std::nullopt},

      // The pulse plugin leads into whichever server answers the pulse protocol: left out
      // while one answers (its sources are listed above), labelled while none does.
      {"pulse, PulseAudio answers", Pcm("pulse", kPulseDesc, "pulse"), Server::PulseAudio, std::nullopt},
      {"pulse, PipeWire answers", Pcm("pulse", kPulseDesc, "pulse"), Server::PipeWire, std::nullopt},
      {"pulse, no server", Pcm("pulse", kPulseDesc, "pulse"), Server::None, Labelled(kPulseDesc)},
      {"default made the pulse plugin", Pcm("default", kPulseDefaultDesc, "pulse"), Server::PulseAudio, std::nullopt},
      {"default made the pulse plugin, no server", Pcm("default", kPulseDefaultDesc, "pulse"), Server::None,
       Labelled(kPulseDefaultDesc)},
      {"sysdefault made the pulse plugin", Pcm("sysdefault", kPulseDesc, "pulse"), Server::PipeWire, std::nullopt},
      {"a user's PCM for one source", Pcm("mymic", "My mic\nthrough the server", "pulse"), Server::PulseAudio,
       std::nullopt},
      {"a user's PCM for one source, no server", Pcm("mymic", "My mic\nthrough the server", "pulse"), Server::None,
       Labelled("My mic")},
      // A fallback opens without a server; a server of its own may be another machine's.
      {"with a fallback, server answers", WithFallback(Pcm("default", kPulseDefaultDesc, "pulse")), Server::PulseAudio,
       std::nullopt},
      {"with a fallback, no server", WithFallback(Pcm("default", kPulseDefaultDesc, "pulse")), Server::None,
       kPulseDefaultDesc},
      {"names its own server", OwnServer(Pcm("studio", "Studio PC", "pulse")), Server::PulseAudio, "Studio PC"},
      {"names its own server, none here", OwnServer(Pcm("studio", "Studio PC", "pulse")), Server::None, "Studio PC"},

      // The pipewire plugin leads into PipeWire only, which may run without the protocol our
      // listing speaks: left out only when PipeWire answered, never labelled.
      {"pipewire, PipeWire answers", Pcm("pipewire", kPipeWireDesc, "pipewire"), Server::PipeWire, std::nullopt},
      {"default made the pipewire plugin", Pcm("default", "Default ALSA Output", "pipewire"), Server::PipeWire,
       std::nullopt},
      {"pipewire, PulseAudio answers", Pcm("pipewire", kPipeWireDesc, "pipewire"), Server::PulseAudio, kPipeWireDesc},
      {"pipewire, no server", Pcm("pipewire", kPipeWireDesc, "pipewire"), Server::None, kPipeWireDesc},
      {"pipewire naming its own server", OwnServer(Pcm("pipewire", kPipeWireDesc, "pipewire")), Server::PipeWire,
       kPipeWireDesc},
  };
  for (const Row& row : rows) {
    const std::vector<SoundDevice> listed = SelectAlsaInputs(std::span(&row.hint, 1), row.server);
    if (!row.shown) {
      EXPECT_TRUE(listed.empty()) << row.what << ": listed as " << (listed.empty() ? "" : listed[0].name);
      continue;
    }
    ASSERT_EQ(listed.size(), 1u) << row.what;
    EXPECT_EQ(listed[0], (SoundDevice{*row.shown, "alsa:" + row.hint.name})) << row.what;
  }
}

// Leaving entries out keeps the others in hint order, and the keys unchanged.
TEST(SelectAlsaInputs, KeepsHintOrderAroundWhatItLeavesOut) {
  const std::vector<AlsaPcmHint> hints = {
      Pcm("default", kPulseDefaultDesc, "pulse"), Pcm("null", "Discard", "null"),
      Pcm("pulse", kPulseDesc, "pulse"),          Pcm("sysdefault:CARD=PCH", kCardDesc, "hw"),
      Pcm("dsnoop:CARD=PCH,DEV=0", "Mic", "dsnoop"),
  };
  EXPECT_EQ(SelectAlsaInputs(hints, Server::PulseAudio),
            (std::vector<SoundDevice>{{"HDA Intel PCH, ALC892 Analog", "alsa:sysdefault:CARD=PCH"},
                                      {"Mic", "alsa:dsnoop:CARD=PCH,DEV=0"}}));
  EXPECT_EQ(SelectAlsaInputs(hints, Server::None),
            (std::vector<SoundDevice>{{Labelled(kPulseDefaultDesc), "alsa:default"},
                                      {Labelled(kPulseDesc), "alsa:pulse"},
                                      {"HDA Intel PCH, ALC892 Analog", "alsa:sysdefault:CARD=PCH"},
                                      {"Mic", "alsa:dsnoop:CARD=PCH,DEV=0"}}));
}

}  // namespace
}  // namespace qv
