#include "orvalis/appstate/log_privacy.h"

#include <fmt/format.h>
#include <zadazi/crypto/digest.h>
#include <zadazi/crypto/random.h>

#include <array>
#include <cstdint>

namespace orvalis::appstate {

namespace {

const std::array<std::uint8_t, 32>& digest_key() {
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    zadazi::crypto::thread_rng_fill(k);
    return k;
  }();
  return key;
}

std::string server_form(zadazi::binary::JidServer server) {
  return "\u2026@" + std::string(zadazi::binary::jid_server_name(server));
}

}  // namespace

std::string redacted_jid(const zadazi::binary::Jid& jid) { return server_form(jid.server); }

std::string keyed_hex_digest(std::string_view text) {
  const auto tag =
      zadazi::crypto::hmac_sha256(digest_key(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  std::string out = "id#";
  for (std::size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", tag[i]);
  return out;
}

std::string redacted_jid_text(std::string_view text) {
  if (text == "0") return "0";
  if (const auto parsed = zadazi::binary::Jid::parse_inline(text)) return server_form(parsed->server);
  return keyed_hex_digest(text);
}

}  // namespace orvalis::appstate
