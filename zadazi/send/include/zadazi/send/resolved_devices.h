// The recipient devices of one outgoing message, with the participant hash computed over them for the
// sender's own device and kept for later calls with the same own device; and the message-secret entry
// that the send path files for messages that carry a secret.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/binary/jid.h"

namespace zadazi::send {

// The devices plus the own device when no device has its user and device number, sorted and deduplicated.
[[nodiscard]] std::vector<binary::Jid> collect_resolved_device_jids(std::span<const binary::Jid> devices,
                                                                    const binary::Jid& own);

// The participant hash of the resolved devices as sent; none (logged) when it cannot be computed.
[[nodiscard]] std::optional<std::string> compute_devices_phash(std::span<const binary::Jid> devices,
                                                               const binary::Jid& own);

class ResolvedDevices {
 public:
  explicit ResolvedDevices(std::vector<binary::Jid> devices);
  ResolvedDevices(const ResolvedDevices&) = delete;
  ResolvedDevices& operator=(const ResolvedDevices&) = delete;
  ~ResolvedDevices();

  [[nodiscard]] const std::vector<binary::Jid>& devices() const noexcept { return devices_; }
  // The hash for `own`; cached for the first own device it was computed for.
  [[nodiscard]] std::optional<std::string> phash_for(const binary::Jid& own) const;
  // The cached (own device, hash), if any.
  [[nodiscard]] std::optional<std::pair<binary::Jid, std::string>> cached_phash() const;

 private:
  struct Cached {
    binary::Jid own;
    std::string hash;
  };
  std::vector<binary::Jid> devices_;
  mutable std::atomic<Cached*> phash_cache_{nullptr};
};

struct MsgSecretEntry {
  std::shared_ptr<const std::string> chat;
  std::shared_ptr<const std::string> sender;
  std::shared_ptr<const std::string> id;
  std::array<std::uint8_t, 32> secret{};
  std::int64_t expires_at = 0;
  std::int64_t timestamp = 0;

  // Chat and sender in their non-device text form; the sender shares the chat's text when it is the same
  // user. A negative timestamp is stored as 0.
  [[nodiscard]] static MsgSecretEntry create(const binary::Jid& chat, const binary::Jid& sender, std::string_view id,
                                             const std::array<std::uint8_t, 32>& secret, std::int64_t expires_at,
                                             std::int64_t timestamp);
};

}  // namespace zadazi::send
