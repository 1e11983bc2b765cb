#include "zadazi/pairing/device_identity.h"

#include <fmt/format.h>

#include "internal/record_bytes.h"
#include "message_schema/identity_entries.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/random.h"
#include "zadazi/crypto/secret.h"

namespace zadazi::pairing {
namespace {

constexpr std::int32_t kHosted = 1;

std::string decode_source(const message_schema::DecodeError& e) { return e.message(); }

binary::Node iq_to_server(std::initializer_list<std::pair<std::string_view, std::string_view>> rest) {
  binary::Node iq("iq");
  iq.attrs.push_back({"to", binary::NodeValue::jid(binary::Jid("", binary::JidServer::Pn))});
  for (const auto& [key, value] : rest) iq.attrs.push_back({key, binary::NodeValue::text(base::SmallString(value))});
  return iq;
}

}  // namespace

AdvMessage adv_account_signature_message(std::span<const std::uint8_t> details,
                                         std::span<const std::uint8_t, 32> identity_public,
                                         std::optional<std::int32_t> account_type) {
  AdvMessage m;
  m.reserve(2 + details.size() + 32);
  m.push_back(0x06);
  m.push_back(account_type == kHosted ? 0x05 : 0x00);
  m.insert(m.end(), details.begin(), details.end());
  m.insert(m.end(), identity_public.begin(), identity_public.end());
  return m;
}

AdvMessage adv_device_signature_message(std::span<const std::uint8_t> account_message,
                                        std::span<const std::uint8_t, 32> account_signature_key, bool hosted) {
  AdvMessage m;
  m.reserve(account_message.size() + 32);
  m.insert(m.end(), account_message.begin(), account_message.end());
  if (m.size() >= 2) {
    m[0] = 0x06;
    m[1] = hosted ? 0x06 : 0x01;
  }
  m.insert(m.end(), account_signature_key.begin(), account_signature_key.end());
  return m;
}

PairVerifyError PairVerifyError::internal(std::string source) { return {500, "internal-error", std::move(source)}; }
PairVerifyError PairVerifyError::hmac_mismatch() {
  return {401, "hmac-mismatch", "ADV signed-device-identity HMAC verification failed"};
}
PairVerifyError PairVerifyError::invalid_key(std::string source) { return {401, "invalid-key", std::move(source)}; }
PairVerifyError PairVerifyError::signature_mismatch() {
  return {401, "signature-mismatch", "libsignal signature verification failed"};
}
std::string PairVerifyError::message() const {
  return fmt::format("pairing crypto failed with code {}: {} (source: {})", code, text, source);
}

std::expected<SignedDeviceIdentity, PairVerifyError> verify_and_sign_device_identity(
    const libsignal::curve::KeyPair& identity, std::span<const std::uint8_t, 32> adv_secret,
    std::span<const std::uint8_t> device_identity, crypto::RandomSource& random) {
  auto container = message_schema::decode_adv_hmac_container(device_identity);
  if (!container) return std::unexpected(PairVerifyError::internal(decode_source(container.error())));
  if (!container->details) return std::unexpected(PairVerifyError::internal("HMAC container missing details"));
  if (!container->hmac) return std::unexpected(PairVerifyError::internal("HMAC container missing hmac"));

  crypto::Hmac mac = crypto::Hmac::sha256(adv_secret);
  if (container->kind == kHosted) {
    static constexpr std::uint8_t kHostedPrefix[2] = {0x06, 0x05};
    mac.update(kHostedPrefix);
  }
  mac.update(bytes_of(*container->details));
  const auto expected_mac = mac.finalize();
  // constant_time_equal compares all bytes and treats a length difference as inequality.
  if (!crypto::constant_time_equal(bytes_of(*container->hmac), expected_mac))
    return std::unexpected(PairVerifyError::hmac_mismatch());

  auto signed_identity = message_schema::decode_adv_signed_device_identity(bytes_of(*container->details));
  if (!signed_identity) return std::unexpected(PairVerifyError::internal(decode_source(signed_identity.error())));
  if (!signed_identity->details)
    return std::unexpected(PairVerifyError::internal("ADVSignedDeviceIdentity missing details"));
  auto inner = message_schema::decode_adv_device_identity(bytes_of(*signed_identity->details));
  if (!inner) return std::unexpected(PairVerifyError::internal(decode_source(inner.error())));

  const AdvMessage account_message =
      adv_account_signature_message(bytes_of(*signed_identity->details), identity.public_key.bytes(), inner->kind);

  const auto& account_key = signed_identity->account_signature_key;
  if (!account_key || account_key->size() != 32)
    return std::unexpected(PairVerifyError::invalid_key(std::string(crypto::message(crypto::CurveError::InvalidKey))));
  const libsignal::curve::PublicKey account_public(bytes_of(*account_key).first<32>());

  const auto& account_signature = signed_identity->account_signature;
  if (!account_signature || account_signature->size() != 64 ||
      !account_public.verify_signature(account_message, bytes_of(*account_signature).first<64>()))
    return std::unexpected(PairVerifyError::signature_mismatch());

  if (!inner->key_index) return std::unexpected(PairVerifyError::internal("ADVDeviceIdentity missing key_index"));

  // Pairing always countersigns with the non-hosted prefix, whatever the account type.
  const AdvMessage device_message =
      adv_device_signature_message(account_message, bytes_of(*account_key).first<32>(), false);
  auto signature = identity.private_key.sign(device_message, random);
  if (!signature) return std::unexpected(PairVerifyError::internal(std::string(crypto::message(signature.error()))));

  signed_identity->device_signature = std::string(reinterpret_cast<const char*>(signature->data()), signature->size());
  return SignedDeviceIdentity{message_schema::encode_adv_signed_device_identity(*signed_identity), *inner->key_index};
}

std::expected<SignedDeviceIdentity, PairVerifyError> verify_and_sign_device_identity(
    const libsignal::curve::KeyPair& identity, std::span<const std::uint8_t, 32> adv_secret,
    std::span<const std::uint8_t> device_identity) {
  crypto::ThreadRandom random;
  return verify_and_sign_device_identity(identity, adv_secret, device_identity, random);
}

std::optional<binary::Node> pair_device_ack(const binary::Node& request) {
  const binary::NodeValue* from = request.attr("from");
  const binary::NodeValue* id = request.attr("id");
  if (from == nullptr || id == nullptr) return std::nullopt;
  binary::Node ack("iq");
  ack.attrs.push_back({"to", from->to_owned()});
  ack.attrs.push_back({"id", id->to_owned()});
  ack.attrs.push_back({"type", binary::NodeValue::text("result")});
  return ack;
}

std::optional<std::span<const std::uint8_t>> pair_success_device_identity(const binary::Node& pair_success) {
  const binary::Node* child = pair_success.child_by_tag("device-identity");
  if (child == nullptr) return std::nullopt;
  const auto* bytes = child->bytes();
  if (bytes == nullptr) return std::nullopt;
  return std::span<const std::uint8_t>(*bytes);
}

std::optional<message_schema::ClientPropsPayload> pair_success_client_props(const binary::Node& pair_success) {
  const auto* children = pair_success.children();
  if (children == nullptr) return std::nullopt;
  for (const auto& child : *children) {
    if (child.tag.view() != "client-props") continue;
    const auto* bytes = child.bytes();
    if (bytes == nullptr) continue;
    auto props = message_schema::decode_client_props(*bytes);
    if (!props) return std::nullopt;
    return std::move(*props);
  }
  return std::nullopt;
}

binary::Node pair_error_reply(std::string_view id, std::uint16_t code, std::string_view text) {
  binary::Node iq = iq_to_server({{"type", "error"}, {"id", id}});
  binary::Node error("error");
  error.attrs.push_back({"code", binary::NodeValue::text(base::SmallString(fmt::format("{}", code)))});
  error.attrs.push_back({"text", binary::NodeValue::text(base::SmallString(text))});
  iq.content = std::vector<binary::Node>{std::move(error)};
  return iq;
}

binary::Node pair_device_sign_reply(std::string_view id, const SignedDeviceIdentity& signed_identity) {
  binary::Node iq = iq_to_server({{"id", id}, {"type", "result"}});
  binary::Node device_identity("device-identity");
  device_identity.attrs.push_back(
      {"key-index", binary::NodeValue::text(base::SmallString(fmt::format("{}", signed_identity.key_index)))});
  device_identity.content = binary::ByteContent(signed_identity.identity_bytes);
  binary::Node sign("pair-device-sign");
  sign.content = std::vector<binary::Node>{std::move(device_identity)};
  iq.content = std::vector<binary::Node>{std::move(sign)};
  return iq;
}

}  // namespace zadazi::pairing
