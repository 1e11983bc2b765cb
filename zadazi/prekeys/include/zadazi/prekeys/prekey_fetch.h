// The wire layer of pre-key fetches: the request's <key> element, the reply parser that yields one bundle
// or one rejection code per device (checking companions against their account), and the strict readers and
// builders of the <skey> and <key> elements other exchanges carry.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/node_parse_error.h"
#include "zadazi/keys/key_pair.h"

namespace zadazi::prekeys {

using Key32 = std::array<std::uint8_t, 32>;
using JidMap = std::unordered_map<binary::Jid, Key32, binary::JidHash, binary::JidEqual>;

class PreKeyFetchReason {
 public:
  static PreKeyFetchReason identity() { return PreKeyFetchReason("identity"); }
  static PreKeyFetchReason retry() { return PreKeyFetchReason("retry"); }
  static PreKeyFetchReason other(std::string text) { return PreKeyFetchReason(std::move(text)); }
  const std::string& text() const noexcept { return text_; }

 private:
  explicit PreKeyFetchReason(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct PreKeyFetchRequest {
  std::vector<binary::Jid> jids;
  std::optional<PreKeyFetchReason> reason;
  // Primary identity keys the caller already trusts, keyed by the companion device they vouch for.
  JidMap primary_identities;

  explicit PreKeyFetchRequest(std::vector<binary::Jid> devices) : jids(std::move(devices)) {}
  PreKeyFetchRequest&& with_primary_identities(JidMap identities) && {
    primary_identities = std::move(identities);
    return std::move(*this);
  }
  // The <iq xmlns="encrypt" type="get" to=server> around build_prekey_fetch_node.
  [[nodiscard]] iq::InfoQuery into_query() const;
};

struct PreKeyFetchResponse {
  std::unordered_map<binary::Jid, keys::PreKeyBundle, binary::JidHash, binary::JidEqual> bundles;
  std::vector<std::pair<binary::Jid, std::uint16_t>> rejected;  // in reply order
};

struct PreKeyPublic {
  std::uint32_t id = 0;
  Key32 public_key{};
  friend bool operator==(const PreKeyPublic&, const PreKeyPublic&) = default;
};

struct SignedPreKeyPublic {
  std::uint32_t id = 0;
  Key32 public_key{};
  std::array<std::uint8_t, 64> signature{};
  friend bool operator==(const SignedPreKeyPublic&, const SignedPreKeyPublic&) = default;
};

// Plain message errors, or the strict readers' missing-child errors.
class PreKeyError {
 public:
  explicit PreKeyError(std::string text) : error_(std::move(text)) {}
  explicit PreKeyError(iq::NodeParseError e) : error_(std::move(e)) {}
  std::string message() const;
  const iq::NodeParseError* node_parse_error() const noexcept { return std::get_if<iq::NodeParseError>(&error_); }

 private:
  std::variant<std::string, iq::NodeParseError> error_;
};

// The same user's device 0, hosted servers replaced by their plain forms.
[[nodiscard]] binary::Jid primary_of(const binary::Jid& device);
// A 64-byte signature over the signed pre-key that verifies under the bundle's own identity key.
[[nodiscard]] bool signed_pre_key_verifies(const keys::PreKeyBundle& bundle);

// <key><user jid [reason]/>...</key>
[[nodiscard]] binary::Node build_prekey_fetch_node(std::span<const binary::Jid> jids,
                                                   const std::optional<PreKeyFetchReason>& reason);
[[nodiscard]] std::expected<PreKeyFetchResponse, PreKeyError> parse_prekey_response(const binary::Node& reply,
                                                                                    const JidMap& primary_identities);
[[nodiscard]] std::expected<keys::PreKeyBundle, PreKeyError> parse_user_prekey_bundle(
    const binary::Jid& jid, const binary::Node& user, const std::optional<Key32>& account_key);
// Lenient: an unreadable id gives nothing; a bad value is an error.
[[nodiscard]] std::expected<std::optional<PreKeyPublic>, PreKeyError> parse_prekey_element(const binary::Node& element);

[[nodiscard]] std::expected<SignedPreKeyPublic, PreKeyError> parse_signed_prekey_node(const binary::Node& node);
[[nodiscard]] std::expected<PreKeyPublic, PreKeyError> parse_one_time_prekey_node(const binary::Node& node);
// The id as its low 24 bits, big-endian.
[[nodiscard]] binary::Node build_signed_prekey_node(std::uint32_t id, std::span<const std::uint8_t> public_key,
                                                    std::span<const std::uint8_t> signature);
[[nodiscard]] binary::Node build_one_time_prekey_node(std::uint32_t id, std::span<const std::uint8_t> public_key);

}  // namespace zadazi::prekeys
