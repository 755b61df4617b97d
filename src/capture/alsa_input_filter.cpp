#include "capture/alsa_input_filter.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qv {
namespace {

// PCM types that are not a source a person records from: `null` captures zeros as fast as it
// is read (nothing paces it), the others convert, mix or filter some other PCM (which is
// listed itself) or bridge to sound systems whose sources arrive through their own entries.
constexpr std::array<std::string_view, 12> kExcludedTypes = {
    "null", "rate", "upmix", "vdownmix", "speex", "a52",
    "dca",  "iec958", "dmix", "oss", "jack", "usb_stream"};

// Card PCM families meant for output (speaker layouts, digital outputs, mixing for
// playback) or for modems.
constexpr std::array<std::string_view, 11> kExcludedFamilies = {
    "front", "rear", "side", "center_lfe", "iec958", "spdif",
    "hdmi",  "dmix", "modem", "phoneline", "usbstream"};

bool IsExcludedFamily(std::string_view name) {
  const std::string_view family = name.substr(0, name.find(':'));
  if (family.starts_with("surround")) return true;
  return std::find(kExcludedFamilies.begin(), kExcludedFamilies.end(), family) !=
         kExcludedFamilies.end();
}

bool IsExcludedType(std::string_view type) {
  return std::find(kExcludedTypes.begin(), kExcludedTypes.end(), type) != kExcludedTypes.end();
}

// Which sound server a PCM leads into, when it does nothing else. The pulse plugin speaks the
// protocol both servers answer, so it reaches whichever one answered our listing: the same
// address, from the same environment. The pipewire plugin reaches PipeWire only.
enum class Route { None, PulseProtocol, PipeWire };

Route RouteOf(const AlsaPcmHint& hint) {
  if (hint.ownServer) return Route::None;
  if (hint.type == "pulse") return Route::PulseProtocol;
  if (hint.type == "pipewire") return Route::PipeWire;
  return Route::None;
}

}  // namespace

std::vector<SoundDevice> SelectAlsaInputs(std::span<const AlsaPcmHint> hints, SoundServerKind server) {
  std::vector<SoundDevice> devices;
  for (const AlsaPcmHint& hint : hints) {
    if (hint.name.empty() || hint.ioid == "Output" || IsExcludedFamily(hint.name)) continue;
    if (hint.type.empty() || IsExcludedType(hint.type)) continue;

    // A route into the server that answered records from one of the sources listed above it
    // ("pulse" from the default source, "default" when the configuration makes it the pulse
    // plugin): a second entry for the same sound that only adds a plugin and a format
    // conversion on the way. Left out rather than labelled, so the list has one entry per
    // input. Typed by hand ("alsa:pulse") it still opens; ResolveSoundDevice never needs it
    // listed.
    const Route route = RouteOf(hint);
    if (route == Route::PulseProtocol && server != SoundServerKind::None) continue;
    if (route == Route::PipeWire && server == SoundServerKind::PipeWire) continue;

    std::string shown = hint.description.substr(0, hint.description.find('\n'));
    if (shown.empty()) shown = hint.name;
    // With no server answering, the pulse plugin cannot open either; it stays in the list
    // (the server may be started before the stream is) but says why it would fail. A plugin with a fallback opens that instead, so it needs no server. The pipewire
    // plugin is not labelled: PipeWire may run without its PulseAudio protocol, which is all
    // our listing asks.
    if (route == Route::PulseProtocol && server == SoundServerKind::None && !hint.hasFallback) {
      shown += kNoServerLabel;
    }
    devices.push_back({shown, "alsa:" + hint.name});
  }
  return devices;
}

}  // namespace qv
