#include "orvalis/receive/claims.h"

#include <algorithm>

#include "message_schema/message.schema.h"
#include "zadazi/crypto/digest.h"

namespace orvalis::receive {

ContentFingerprint content_fingerprint(const message_schema::Message& message) {
  const auto encoded = message.encode_to_vec();
  const auto digest = zadazi::crypto::sha256(std::span<const std::uint8_t>(encoded.data(), encoded.size()));
  ContentFingerprint out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

bool ClaimList::record_claim(const ContentFingerprint& fingerprint, std::uint8_t dispatched, bool retained,
                             std::uint64_t producer_token, ClaimCell& cell) {
  const auto shared_cell = [&cell] {
    if (!cell) cell = std::make_shared<std::atomic<std::uint8_t>>(kClaimOpen);
    return cell;
  };
  for (auto& claim : claims_) {
    if (claim.fingerprint != fingerprint || !claim.live()) continue;
    if (dispatched != 0) return true;
    if (claim.dispatched != 0) {
      if (retained) claim.dispatched = 2;
      return true;
    }
    if (retained) claim.retained = true;
    if (producer_token != 0) claim.producer_token = producer_token;
    if (claim.state && claim.state->load() != kClaimCommitted) claim.state = shared_cell();
    return false;
  }
  if (claims_.size() < kMaxClaims)
    claims_.push_back(Claim{fingerprint, producer_token, shared_cell(), dispatched, retained});
  return false;
}

bool ClaimList::fingerprint_claim_counts(const ContentFingerprint& fingerprint) const noexcept {
  return std::any_of(claims_.begin(), claims_.end(),
                     [&](const Claim& c) { return c.fingerprint == fingerprint && c.retained && c.delivered(); });
}

bool ClaimList::producer_claim_counts(std::uint64_t producer_token) const noexcept {
  // A zero token matches the claims recorded without one.
  return std::any_of(claims_.begin(), claims_.end(),
                     [&](const Claim& c) { return c.producer_token == producer_token && c.retained && c.delivered(); });
}

bool ClaimList::any_live_claim() const noexcept {
  return std::any_of(claims_.begin(), claims_.end(), [](const Claim& c) { return c.live(); });
}

bool ClaimList::dispatched_elsewhere(std::uint64_t producer_token, const ContentFingerprint& fingerprint,
                                     bool both_switches) const noexcept {
  if (!both_switches) {
    // This very delivery's own committed claim is no other dispatch.
    for (const auto& c : claims_)
      if (c.fingerprint == fingerprint && c.producer_token == producer_token && c.dispatched == 0 && c.delivered())
        return false;
  }
  return std::any_of(claims_.begin(), claims_.end(), [&](const Claim& c) {
    return c.fingerprint == fingerprint && c.live() && (c.dispatched != 1 || both_switches);
  });
}

std::string InflightMessages::key_of(const zadazi::stanza::MessageInfo& info) {
  std::string key = info.chat.to_string();
  key += '/';
  key += info.id.view();
  using zadazi::binary::JidServer;
  if (info.is_group || info.chat.server == JidServer::Group || info.chat.server == JidServer::Broadcast) {
    key += '/';
    key += info.sender.to_non_ad_string();
  }
  key += info.is_from_me ? "/1" : "/0";
  return key;
}

ClaimList& InflightMessages::list_locked(const zadazi::stanza::MessageInfo& info) {
  auto key = key_of(info);
  auto it = lists_.find(key);
  if (it != lists_.end()) return it->second;
  if (lists_.size() >= max_keys_ && !order_.empty()) {
    lists_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  return lists_.emplace(std::move(key), ClaimList{}).first->second;
}

std::size_t InflightMessages::size() const {
  std::lock_guard lock(mutex_);
  return lists_.size();
}

}  // namespace orvalis::receive
