// RTP multicast: a random group, an SDP file that tells players where it is, RTP by UDP and an
// RTCP sender report now and then.
#pragma once

#include "session/output_kind.h"

namespace qv {

class MulticastOutput final : public OutputKind {
 public:
  ConnectResult Connect(Output& output) override;
  void NotifyConnectionLost(Output& output, std::string why) override;

 private:
  // Set when multicast sends failed: the next start waits first, as the push start does after
  // a failure, instead of reopening the input and rewriting the SDP file many times a second.
  bool failed_ = false;
};

}  // namespace qv
