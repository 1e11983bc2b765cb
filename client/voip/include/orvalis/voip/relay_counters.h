// The relay media channel's count of packets received before decryption, by kind; reported once at debug
// level when the channel's receive loop ends and the counters are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvalis/voip/relay_params.h"

namespace orvalis::voip {

class RelayPacketCounters {
 public:
  explicit RelayPacketCounters(std::optional<SocketAddress> relay = std::nullopt) : relay_(relay) {}
  RelayPacketCounters(const RelayPacketCounters&) = delete;
  RelayPacketCounters& operator=(const RelayPacketCounters&) = delete;
  ~RelayPacketCounters();

  void count_rtp() noexcept { ++rtp_; }
  void count_rtcp() noexcept { ++rtcp_; }
  void count_stun() noexcept { ++stun_; }
  void count_other() noexcept { ++other_; }
  // The report line (also what the drop logs).
  std::string report() const;

 private:
  std::optional<SocketAddress> relay_;
  std::uint64_t rtp_ = 0, rtcp_ = 0, stun_ = 0, other_ = 0;
};

// Why a relay media channel ended: the relay closed it (with its reason) or it failed (its text alone).
struct RelayChannelEnd {
  enum class Kind : std::uint8_t { ClosedByRelay, Failed };
  Kind kind = Kind::Failed;
  std::string text;

  std::string message() const;
};
inline constexpr std::string_view kNativeTransportLogTarget = "orvalis::voip::transport::native";
// Logs "voip: relay media channel ended: {}" at debug level.
void log_relay_channel_end(const RelayChannelEnd& end);

// The negotiated audio codec: "Opus" or "Mlow".
enum class AudioCodec : std::uint8_t { Opus, Mlow };
[[nodiscard]] std::string_view name(AudioCodec codec) noexcept;

}  // namespace orvalis::voip
