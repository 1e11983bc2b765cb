#include "orvalis/client/client_predicates.h"

#include <fmt/format.h>

#include <iterator>
#include <limits>

#include "orvalis/client/client.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/handlers/router.h"
#include "orvalis/store/device.h"
#include "zadazi/binary/node.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/random.h"
#include "zadazi/crypto/secret.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/runtime/runtime.h"

namespace orvalis::client {

namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

bool on_user_server(JidServer s) noexcept {
  return s == JidServer::Pn || s == JidServer::Lid || s == JidServer::Hosted || s == JidServer::HostedLid;
}

std::size_t varint_len(std::uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

std::expected<std::array<std::uint8_t, 32>, zadazi::libsignal::protocol::SignalProtocolError> require_key_for_address(
    const std::optional<std::array<std::uint8_t, 32>>& key, const zadazi::libsignal::core::ProtocolAddress& address) {
  if (key) return *key;
  return std::unexpected(zadazi::libsignal::protocol::SignalProtocolError::no_session(address));
}

bool is_absent_or_not_u64(const std::optional<std::string_view>& text) noexcept {
  if (!text) return true;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return true;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return true;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - d) / 10) return true;
    value = value * 10 + d;
  }
  return false;
}

bool not_user_group_or_bot(const std::optional<Jid>& jid) noexcept {
  if (!jid || jid->user.view().empty()) return true;
  const JidServer s = jid->server;
  return !on_user_server(s) && s != JidServer::Group && s != JidServer::Broadcast && s != JidServer::Bot;
}

bool not_user_or_bot(const std::optional<Jid>& jid) noexcept {
  if (!jid || jid->user.view().empty()) return true;
  return !on_user_server(jid->server) && jid->server != JidServer::Bot;
}

UtcMillis timestamp_or_now(std::optional<UtcMillis> time) {
  if (time) return *time;
  return zadazi::iq::zadazi_time_now_utc();
}

std::optional<std::chrono::nanoseconds> elapsed_since(std::optional<std::chrono::nanoseconds> since,
                                                      std::chrono::nanoseconds now) noexcept {
  if (!since) return std::nullopt;
  return now < *since ? std::chrono::nanoseconds(0) : now - *since;
}

std::optional<std::chrono::nanoseconds> elapsed_since(std::optional<std::chrono::nanoseconds> since,
                                                      const zadazi::runtime::Runtime& runtime) {
  if (!since) return std::nullopt;
  return elapsed_since(since, runtime.now());
}

std::optional<SharedReceived> unhandled_stanza_ack_target(std::optional<SharedReceived> earlier,
                                                          const handlers::Router& router,
                                                          const zadazi::binary::Node& node,
                                                          const SharedReceived& stanza) {
  if (earlier) return earlier;
  if (router.get(node.tag.view()) != nullptr) return std::nullopt;
  if (node.attr("id") != nullptr && node.attr("from") != nullptr) return stanza;
  return std::nullopt;
}

std::optional<SharedReceived> unhandled_stanza_ack_target(std::optional<SharedReceived> earlier, const Client& client,
                                                          const zadazi::binary::Node& node,
                                                          const SharedReceived& stanza) {
  return unhandled_stanza_ack_target(std::move(earlier), client.routing().router, node, stanza);
}

std::optional<std::string> name_attr_text(const zadazi::binary::Node* node) {
  if (node == nullptr) return std::nullopt;
  for (const auto& attr : node->attrs)
    if (attr.key.view() == "name") return std::string(attr.value.as_str().view());
  return std::string();
}

std::optional<Jid> parse_optional_jid(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  auto parsed = zadazi::binary::parse_jid(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool is_own_user(const std::optional<std::string_view>& user, const store::Device& device) noexcept {
  if (!user) return false;
  if (device.pn && device.pn->user.view() == *user) return true;
  return device.lid && device.lid->user.view() == *user;
}

std::size_t signal_record_encoded_len(std::uint32_t counter, std::uint32_t previous_counter,
                                      std::size_t ciphertext_len) noexcept {
  return ciphertext_len + varint_len(counter) + varint_len(previous_counter) + varint_len(ciphertext_len) + 47;
}

bool identity_expectations_hold(
    std::span<const IdentityExpectation> entries,
    const std::unordered_map<std::string, std::optional<std::array<std::uint8_t, 32>>>& identities) {
  for (const auto& [address, expected] : entries) {
    auto it = identities.find(address);
    if (it == identities.end() || it->second != expected) return false;
  }
  return true;
}

std::string redacted_field(std::string_view label, std::string_view value) {
  static const zadazi::crypto::Secret32 key = [] {
    zadazi::crypto::Secret32 k;
    zadazi::crypto::thread_rng_fill(k.span());
    return k;
  }();
  const auto mac = zadazi::crypto::hmac_sha256(
      key.view(), zadazi::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  std::string out = fmt::format("{}=id#", label);
  for (std::size_t i = 0; i < 8; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", mac[i]);
  return out;
}

}  // namespace orvalis::client
