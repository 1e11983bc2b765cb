#include "orvalis/voip/relay_counters.h"

#include <fmt/format.h>

#include "platform/log/log.h"

namespace orvalis::voip {

RelayPacketCounters::~RelayPacketCounters() {
  if (platform::log::level_admitted(platform::log::Level::Debug)) {
    platform::log::debug(kNativeTransportLogTarget, "{}", report());
  }
}

std::string RelayPacketCounters::report() const {
  if (relay_) {
    return fmt::format(
        "voip: relay channel on {} received {} RTP, {} RTCP, {} STUN and {} other packets before decryption",
        relay_->to_string(), rtp_, rtcp_, stun_, other_);
  }
  return fmt::format("voip: relay channel received {} RTP, {} RTCP, {} STUN and {} other packets before decryption",
                     rtp_, rtcp_, stun_, other_);
}

std::string RelayChannelEnd::message() const {
  if (kind == Kind::ClosedByRelay) return fmt::format("relay closed the media channel: {}", text);
  return text;
}

void log_relay_channel_end(const RelayChannelEnd& end) {
  platform::log::debug(kNativeTransportLogTarget, "voip: relay media channel ended: {}", end.message());
}

std::string_view name(AudioCodec codec) noexcept { return codec == AudioCodec::Opus ? "Opus" : "Mlow"; }

}  // namespace orvalis::voip
