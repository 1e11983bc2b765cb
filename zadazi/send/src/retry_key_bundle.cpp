#include "zadazi/send/retry_key_bundle.h"

#include <algorithm>

namespace zadazi::send {

namespace {

using base::DynError;

// Byte content of the first child with the tag; none for text, children or no child.
const std::vector<std::uint8_t>* child_bytes(const binary::Node& node, std::string_view tag) {
  const binary::Node* child = node.child_by_tag(tag);
  return child == nullptr ? nullptr : child->bytes();
}

}  // namespace

std::optional<std::uint32_t> read_registration_id(const binary::Node* registration) {
  if (registration == nullptr || registration->bytes() == nullptr) return std::nullopt;
  const auto& b = *registration->bytes();
  if (b.empty() || b.size() > 4) return std::nullopt;
  std::uint32_t id = 0;
  for (const std::uint8_t byte : b) id = (id << 8) | byte;
  if (id == 0) return std::nullopt;
  return id;
}

std::expected<std::optional<RetryKeyBundle>, DynError> read_retry_key_bundle(const binary::Node& receipt,
                                                                             const binary::Jid& requester,
                                                                             bool requester_is_bot_primary) {
  const binary::Node* keys = receipt.child_by_tag("keys");
  if (keys == nullptr) return std::optional<RetryKeyBundle>{};
  const binary::Node* one_time = keys->child_by_tag("key");
  if (!requester_is_bot_primary && one_time == nullptr)
    return std::unexpected(base::make_error("regular retry key bundle missing one-time prekey"));
  RetryKeyBundle out;
  const auto registration = read_registration_id(receipt.child_by_tag("registration"));
  if (!registration) return std::unexpected(base::make_error("Invalid registration ID in retry receipt"));
  out.registration_id = *registration;
  const auto* identity = child_bytes(*keys, "identity");
  if (identity == nullptr) return std::unexpected(base::make_error("Missing identity key in retry receipt"));
  if (identity->size() != 32) return std::unexpected(base::make_error("invalid Curve25519 key encoding"));
  std::copy(identity->begin(), identity->end(), out.identity.begin());
  if (requester.device != 0) {
    const auto* adv = child_bytes(*keys, "device-identity");
    if (adv == nullptr) return std::unexpected(base::make_error("retry companion key bundle omits device identity"));
    out.device_identity = *adv;
  }
  if (one_time != nullptr) {
    auto key = prekeys::parse_one_time_prekey_node(*one_time);
    if (!key) return std::unexpected(base::make_error("{}", key.error().message()));
    out.one_time = *key;
  }
  const binary::Node* skey = keys->child_by_tag("skey");
  if (skey == nullptr) return std::unexpected(base::make_error("Missing signed prekey in retry receipt"));
  auto signed_key = prekeys::parse_signed_prekey_node(*skey);
  if (!signed_key) return std::unexpected(base::make_error("{}", signed_key.error().message()));
  out.signed_pre_key = *signed_key;
  return std::optional<RetryKeyBundle>(std::move(out));
}

}  // namespace zadazi::send
