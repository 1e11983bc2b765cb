#include "zadazi/send/resolved_devices.h"

#include <algorithm>

#include "zadazi/send/participant_hash.h"

namespace zadazi::send {

std::vector<binary::Jid> collect_resolved_device_jids(std::span<const binary::Jid> devices, const binary::Jid& own) {
  std::vector<binary::Jid> out(devices.begin(), devices.end());
  const bool has_own = std::any_of(out.begin(), out.end(), [&](const binary::Jid& j) {
    return j.user.view() == own.user.view() && j.device == own.device;
  });
  if (!has_own) out.push_back(own);
  binary::sort_and_dedup_jids(out);
  return out;
}

std::optional<std::string> compute_devices_phash(std::span<const binary::Jid> devices, const binary::Jid& own) {
  const std::vector<binary::Jid> jids = collect_resolved_device_jids(devices, own);
  return phash_or_warn(participant_hash(jids), PhashUse::Group);
}

ResolvedDevices::ResolvedDevices(std::vector<binary::Jid> devices) : devices_(std::move(devices)) {
  devices_.shrink_to_fit();
}

ResolvedDevices::~ResolvedDevices() { delete phash_cache_.load(); }

std::optional<std::string> ResolvedDevices::phash_for(const binary::Jid& own) const {
  if (const Cached* cached = phash_cache_.load(std::memory_order_acquire)) {
    if (cached->own == own) return cached->hash;
    return compute_devices_phash(devices_, own);  // another own device: not cached
  }
  auto hash = compute_devices_phash(devices_, own);
  if (!hash) return std::nullopt;
  auto* fresh = new Cached{own, *hash};
  Cached* expected = nullptr;
  if (!phash_cache_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
  return hash;
}

std::optional<std::pair<binary::Jid, std::string>> ResolvedDevices::cached_phash() const {
  if (const Cached* cached = phash_cache_.load(std::memory_order_acquire)) return std::pair(cached->own, cached->hash);
  return std::nullopt;
}

MsgSecretEntry MsgSecretEntry::create(const binary::Jid& chat, const binary::Jid& sender, std::string_view id,
                                      const std::array<std::uint8_t, 32>& secret, std::int64_t expires_at,
                                      std::int64_t timestamp) {
  MsgSecretEntry e;
  e.chat = chat.to_non_ad_arc_str();
  e.sender = binary::Jid::non_ad_key_cached(sender, chat, e.chat);
  e.id = std::make_shared<const std::string>(id);
  e.secret = secret;
  e.expires_at = expires_at;
  e.timestamp = timestamp < 0 ? 0 : timestamp;
  return e;
}

}  // namespace zadazi::send
