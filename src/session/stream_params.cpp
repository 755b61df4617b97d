/*
 * Checks the server address and port an operator entered and builds the StreamParams record for a
 * stream. CheckServerAddress takes a port out of the address if there is one, then tests host and
 * port. BuildStreamParams picks a builder by destination; the builder lets BuildCommon fill the
 * shared fields and then sets those its destination needs. The builders do not run the address
 * check themselves: they use the url and port as given, so a caller has to check first and pass on
 * the values in taken.
 */
#include "session/stream_params.h"

#include <algorithm>

#include "sink/wire_text.h"

namespace qv {


bool IsHttpsUrl(std::string_view url) { return url.starts_with(kHttpsPrefix); }

bool RtspUserUsable(std::string_view user) { return !HasControlBytes(user); }

std::string RemoveAll(std::string text, std::string_view prefix) {
  // An empty prefix is found at every position and erasing it changes nothing, so the loop below
  // would never end.
  if (prefix.empty()) return text;
  for (auto pos = text.find(prefix); pos != std::string::npos; pos = text.find(prefix, pos)) {
    text.erase(pos, prefix.size());
  }
  return text;
}

std::string ServerHost(const std::string& url, Destination destination) {
  if (IsHttpsUrl(url)) return url.substr(kHttpsPrefix.size());
  return RemoveAll(url, TraitsOf(destination).scheme);
}

// Takes 64 bits so that a larger number can be tested before it is narrowed to a port.
bool TcpPortInRange(int64_t port) { return port >= kMinTcpPort && port <= kMaxTcpPort; }

namespace {

constexpr std::string_view kSchemes[] = {"http://", kHttpsPrefix, "rtsp://"};

// Strips one scheme at most and returns a view of the end of url itself. FindPortInAddress relies
// on that to work out offsets from the two lengths.
std::string_view WithoutScheme(std::string_view url) {
  for (std::string_view scheme : kSchemes) {
    if (url.starts_with(scheme)) return url.substr(scheme.size());
  }
  return url;
}

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool AddressNamesNoHost(const std::string& url) { return Trimmed(WithoutScheme(Trimmed(url))).empty(); }

std::optional<PortInAddress> FindPortInAddress(std::string_view url) {
  const std::string_view rest = WithoutScheme(url);
  const size_t restAt = url.size() - rest.size();
  // The host part ends where a path, query or fragment begins.
  const size_t hostEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view hostPart = rest.substr(0, hostEnd);
  size_t colon = std::string_view::npos;
  if (hostPart.starts_with('[')) {
    // [IPv6]:PORT
    const size_t close = hostPart.find(']');
    if (close != std::string_view::npos && close + 1 < hostPart.size() && hostPart[close + 1] == ':') colon = close + 1;
  } else if (hostPart.find(':') == hostPart.rfind(':')) {
    // One colon at most: more would be an IPv6 address written without brackets.
    colon = hostPart.find(':');
  }
  // Also reached without any colon: find and rfind then both give npos and count as equal. "[::1]"
  // and "fe80::1" end here too, so their colons are not taken for a port.
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = hostPart.substr(colon + 1);
  // "host:" and "host:abc" count as having no port, and the address is left as typed.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  PortInAddress found;
  found.url = std::string(url.substr(0, restAt + colon)) + std::string(rest.substr(hostEnd));
  found.portText = std::string(digits);
  return found;
}

std::optional<int32_t> ParseTcpPort(std::string_view digits) {
  digits = Trimmed(digits);
  // Five digits at most keep the sum below at 99999 or less, far inside int32_t. Leading zeros
  // count as digits: "00080" gives 80, but "000080" is refused.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int32_t port = 0;
  for (char c : digits) port = port * 10 + (c - '0');
  if (!TcpPortInRange(port)) return std::nullopt;
  return port;
}

ServerAddressCheck CheckServerAddress(const std::string& url, int32_t port, bool portFixed) {
  ServerAddressCheck check;
  // Starts from the values as entered, so the early returns below hand them back unchanged along
  // with the fault.
  check.taken = {url, port};
  if (const std::optional<PortInAddress> inAddress = FindPortInAddress(url)) {
    const std::optional<int32_t> typed = ParseTcpPort(inAddress->portText);
    if (!typed) {
      check.fault = ServerAddressFault::PortInAddressOutOfRange;
      return check;
    }
    // A fixed port may be repeated in the address but not contradicted. When it is not fixed, the
    // port in the address wins, and the separate one is not tested at all.
    if (portFixed && *typed != port) {
      check.fault = ServerAddressFault::PortsDiffer;
      check.portInAddress = *typed;
      return check;
    }
    check.taken = {inAddress->url, *typed};
  }
  if (AddressNamesNoHost(check.taken.url)) {
    check.fault = ServerAddressFault::NoHost;
  } else if (!TcpPortInRange(check.taken.port)) {
    check.fault = ServerAddressFault::PortOutOfRange;
  }
  return check;
}

namespace {

// The steps every start operation shares: preset, destination, format, common texts.
std::optional<StreamParams> BuildCommon(const DialogValues& values) {
  // The index is checked before the cast below, which would turn -1 into a huge array index.
  if (values.presetIndex < 0 || values.presetIndex >= kPresetCount) return std::nullopt;
  const EncoderPreset& preset = kEncoderPresets[static_cast<size_t>(values.presetIndex)];
  StreamParams params;
  params.encoderConfig = {preset.sampleRate, preset.channelMode, preset.codec, preset.bitrate, 0, 0};
  params.type = TraitsOf(values.destination).streamType;
  params.fileName = values.fileName;
  params.name = values.name;
  params.description = values.description;
  params.genre = values.genre;
  params.title = values.title;
  params.pcmFormat = PresetPcmFormat(preset);
  params.deviceKey = values.deviceKey;
  params.metersOn = values.metersOn;
  params.serve = values.serve;
  params.record = values.record;
  return params;
}

}  // namespace

std::optional<StreamParams> BuildHttpStreamParams(const DialogValues& values) {
  auto params = BuildCommon(values);
  if (!params) return params;
  // The port stays the one typed: an https:// address implies none of its own.
  params->host = ServerHost(values.url, values.destination);
  // For a plain address tls stays empty even if the dialog holds TLS options; the presence of this
  // value is what selects TLS.
  if (IsHttpsUrl(values.url)) params->tls = values.tls;
  params->port = values.port;
  params->password = values.password;
  params->url = values.streamUrl;
  params->isPublic = values.directoryListing;
  params->outputFormat = kOutputAdts;
  return params;
}

std::optional<StreamParams> BuildRtspStreamParams(const DialogValues& values) {
  auto params = BuildCommon(values);
  if (!params) return params;
  params->host = RemoveAll(values.url, TraitsOf(Destination::RtspPush).scheme);
  params->user = values.user;
  params->port = values.port;
  params->password = values.password;
  params->url = std::string(kMakerWebAddress);
  params->isPublic = true;
  params->type = kStreamRtspUnicast;
  params->outputFormat = kOutputRawAccessUnits;
  return params;
}

std::optional<StreamParams> BuildMulticastStreamParams(const DialogValues& values) {
  auto params = BuildCommon(values);
  if (!params) return params;
  params->type = kStreamRtpMulticast;
  params->port = 0;
  params->url = std::string(kMakerWebAddress);
  params->outputFormat = kOutputRawAccessUnits;
  params->multicastTtl = values.multicastTtl;
  // The place is settled once, when the record is built, so later readers of the record do not
  // resolve it again.
  params->sdpFile = ResolveSdpFilePlace(values.sdpFile, SdpFileEnvironment::OfProcess());
  return params;
}

std::optional<StreamParams> BuildServeOnlyStreamParams(const DialogValues& values) {
  // Without the built-in server this destination would have no output at all, so no record is
  // made.
  if (!values.serve) return std::nullopt;  // nowhere to stream
  auto params = BuildCommon(values);
  if (!params) return params;
  params->type = kStreamServeOnly;
  params->url = std::string(kMakerWebAddress);
  params->outputFormat = kOutputRawAccessUnits;
  return params;
}

std::optional<StreamParams> BuildStreamParams(const DialogValues& values) {
  switch (values.destination) {
    case Destination::Shoutcast:
    case Destination::Icecast2: return BuildHttpStreamParams(values);
    case Destination::RtspPush: return BuildRtspStreamParams(values);
    case Destination::RtpMulticast: return BuildMulticastStreamParams(values);
    case Destination::ServeOnly: return BuildServeOnlyStreamParams(values);
  }
  // Reached just for a value that is no named destination; the caller gets the same empty result
  // as for a bad preset index.
  return std::nullopt;
}

}  // namespace qv
