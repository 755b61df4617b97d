// Which of ALSA's PCMs the device list shows, and under which name: a pure function over what
// the name hints and the ALSA configuration say about each PCM, so the rules can be checked
// without the machine's cards or configuration.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "capture/sound_input.h"

namespace qv {

// One PCM of snd_device_name_hint, with what its definition says (read from the configuration;
// the PCM is never opened for this: opening the sound server's plugin connects to the server,
// a card's may wake it or fail because another program holds it).
struct AlsaPcmHint {
  std::string name;         // the PCM as snd_pcm_open takes it: "default", "hw:CARD=PCH,DEV=0"
  std::string description;  // the hint's DESC, possibly several lines
  std::string ioid;         // "Input", "Output", or empty for both
  // The plugin a capture from this PCM ends up in, past the wrappers that only pass it on
  // (plug, and asym's capture side): "hw", "dsnoop", "pulse", "pipewire", ...; empty when the
  // definition does not resolve (such a PCM cannot be opened either).
  std::string type;
  // For the sound servers' plugins: a server named in the definition itself, not the one the
  // environment names; it may be another machine's, so its PCM is no route into ours.
  bool ownServer = false;
  // A pulse plugin with a fallback PCM, which it opens instead when no server answers.
  bool hasFallback = false;

  friend bool operator==(const AlsaPcmHint&, const AlsaPcmHint&) = default;
};

// What answered when the sound server's sources were listed.
enum class SoundServerKind {
  None,        // nothing answered (no server, or it did not answer in time): no sources listed
  PulseAudio,  // the sources listed come from PulseAudio
  PipeWire,    // ... from PipeWire, through its PulseAudio protocol
};

// The ALSA entries of the device list, in hint order, keyed "alsa:<name>" and named after the
// first line of the description (the PCM's name when there is none). Rules in sound_input.h.
std::vector<SoundDevice> SelectAlsaInputs(std::span<const AlsaPcmHint> hints, SoundServerKind server);

// What a route into the sound server gets after its name when no server answered.
inline constexpr const char* kNoServerLabel = " (sound server not running)";

}  // namespace qv
