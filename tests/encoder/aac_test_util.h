// Test helpers around the encoder: a unit recorder, FDK's own decoder behind RAII, and a bit
// reader for configuration strings.
#pragma once

#include <fdk-aac/aacdecoder_lib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/aac_encoder.h"

namespace qv::test {

// Keeps a copy of every unit the encoder hands over; answers with `accept` (false: the
// consumer can take no more).
class UnitRecorder {
 public:
  explicit UnitRecorder(bool accept = true) : accept_(accept) {}

  AacEncoder::UnitHandler Handler() {
    return [this](std::span<const uint8_t> unit) {
      units.emplace_back(unit.begin(), unit.end());
      return accept_;
    };
  }

  size_t TotalBytes() const {
    size_t total = 0;
    for (const auto& unit : units) total += unit.size();
    return total;
  }

  std::vector<std::vector<uint8_t>> units;

 private:
  bool accept_;
};

// FDK AAC decoder fed one unit at a time (an ADTS frame, or a raw access unit after the
// AudioSpecificConfig). Appends interleaved s16 output.
class FdkDecoder {
 public:
  FdkDecoder() = default;
  ~FdkDecoder() {
    if (handle_ != nullptr) aacDecoder_Close(handle_);
  }
  FdkDecoder(const FdkDecoder&) = delete;
  FdkDecoder& operator=(const FdkDecoder&) = delete;

  bool OpenAdts() {
    handle_ = aacDecoder_Open(TT_MP4_ADTS, 1);
    return handle_ != nullptr;
  }
  bool OpenRaw(std::vector<uint8_t> asc) {
    handle_ = aacDecoder_Open(TT_MP4_RAW, 1);
    if (handle_ == nullptr) return false;
    UCHAR* conf[] = {asc.data()};
    const UINT length[] = {static_cast<UINT>(asc.size())};
    return aacDecoder_ConfigRaw(handle_, conf, length) == AAC_DEC_OK;
  }

  // Decodes every frame the unit completes; false on any decoder error.
  bool Decode(std::span<const uint8_t> unit, std::vector<int16_t>& pcm) {
    std::vector<uint8_t> copy(unit.begin(), unit.end());
    UCHAR* buffers[] = {copy.data()};
    const UINT sizes[] = {static_cast<UINT>(copy.size())};
    UINT valid = sizes[0];
    while (valid > 0) {
      if (aacDecoder_Fill(handle_, buffers, sizes, &valid) != AAC_DEC_OK) return false;
      for (;;) {
        const AAC_DECODER_ERROR err =
            aacDecoder_DecodeFrame(handle_, frame_.data(), static_cast<INT>(frame_.size()), 0);
        if (err == AAC_DEC_NOT_ENOUGH_BITS) break;
        if (err != AAC_DEC_OK) return false;
        const CStreamInfo* info = aacDecoder_GetStreamInfo(handle_);
        pcm.insert(pcm.end(), frame_.begin(),
                   frame_.begin() + info->frameSize * info->numChannels);
        ++frames_;
      }
    }
    return true;
  }

  const CStreamInfo& Info() const { return *aacDecoder_GetStreamInfo(handle_); }
  int Frames() const { return frames_; }

 private:
  HANDLE_AACDECODER handle_ = nullptr;
  // Room for the largest frame FDK can return: 2048 samples of up to 8 channels.
  std::vector<INT_PCM> frame_ = std::vector<INT_PCM>(2048 * 8);
  int frames_ = 0;
};

inline std::optional<std::vector<uint8_t>> HexToBytes(std::string_view hex) {
  std::vector<uint8_t> bytes((hex.size() + 1) / 2, 0);
  for (size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    int v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;  // lower case or anything else is not what we publish
    }
    bytes[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? v << 4 : v);
  }
  return bytes;
}

// Reads big-endian bit fields; Read past the end yields nullopt.
class BitCursor {
 public:
  explicit BitCursor(std::span<const uint8_t> data, size_t bitCount)
      : data_(data), bitCount_(bitCount) {}
  std::optional<uint32_t> Read(unsigned count) {
    if (pos_ + count > bitCount_) return std::nullopt;
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i, ++pos_) {
      v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    }
    return v;
  }
  size_t Position() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t bitCount_;
  size_t pos_ = 0;
};

}  // namespace qv::test
