#include "zadazi/messages/media_retry.h"

#include <charconv>

#include "message_schema/common.schema.h"
#include "message_schema/identity_entries.h"
#include "zadazi/crypto/cipher.h"
#include "zadazi/crypto/hkdf.h"
#include "zadazi/crypto/random.h"

namespace zadazi::messages {

namespace {

using namespace media_retry_outcome;

std::expected<crypto::Secret32, base::DynError> retry_key(crypto::ByteView media_key) {
  crypto::Secret32 key;
  if (auto r = crypto::hkdf_sha256({}, media_key, crypto::as_bytes(kMediaRetryInfo), key.span()); !r)
    return std::unexpected(base::make_error("HKDF expand failed: {}", r.error().debug_string()));
  return key;
}

// A signed 32-bit decimal with an optional leading "+" or "-".
std::optional<std::int32_t> parse_code(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
  return value;
}

MediaRetryOutcome outcome_of_error(const binary::Node& error) {
  const auto code_text = error.attr_string_owned("code");
  const auto code = code_text ? parse_code(code_text->view()) : std::nullopt;
  if (code == 2) return FailedCode2{};
  if (code == 3) return FailedCode3{};
  return Failed{};
}

const binary::ByteContent* first_child_bytes(const binary::Node& parent, std::string_view tag) {
  const binary::Node* child = parent.child_by_tag(tag);
  return child ? child->bytes() : nullptr;
}

crypto::ByteView view_of(const binary::ByteContent& bytes) { return {bytes.data(), bytes.size()}; }

}  // namespace

std::expected<EncryptedMediaRetry, base::DynError> encrypt_media_retry_request(crypto::ByteView media_key,
                                                                               std::string_view message_id) {
  auto key = retry_key(media_key);
  if (!key) return std::unexpected(std::move(key.error()));
  EncryptedMediaRetry out;
  crypto::thread_rng_fill(out.iv);
  message_schema::MediaRetryRequest request;
  request.message_id = std::string(message_id);
  const auto plaintext = request.encode_to_vec();
  out.ciphertext.reserve(plaintext.size() + 16);
  if (auto r = crypto::aes256_gcm_encrypt(key->view(), out.iv, crypto::as_bytes(message_id),
                                          {plaintext.data(), plaintext.size()}, out.ciphertext);
      !r)
    return std::unexpected(base::make_error("AES-GCM encrypt failed: {}", crypto::debug_string(r.error())));
  return out;
}

binary::Node build_media_retry_receipt(const binary::Jid& to, std::string_view message_id, const binary::Jid& chat,
                                       bool from_me, const std::optional<binary::Jid>& participant,
                                       std::vector<std::uint8_t> ciphertext, crypto::ByteView iv) {
  std::vector<binary::Node> encrypt_children;
  encrypt_children.push_back(binary::NodeBuilder("enc_p").bytes_content(std::move(ciphertext)).build());
  encrypt_children.push_back(
      binary::NodeBuilder("enc_iv").bytes_content(binary::ByteContent(iv.begin(), iv.end())).build());

  binary::NodeBuilder rmr("rmr");
  rmr.attr_jid_core("jid", chat).attr_str_core("from_me", from_me ? "true" : "false");
  if (participant) rmr.attr_jid_core("participant", *participant);

  std::vector<binary::Node> children;
  children.push_back(binary::NodeBuilder("encrypt").children(std::move(encrypt_children)).build());
  children.push_back(rmr.build());
  return binary::NodeBuilder("receipt")
      .attr_str_core("type", "server-error")
      .attr_jid_core("to", to)
      .attr_str_core("id", message_id)
      .children(std::move(children))
      .build();
}

std::expected<MediaRetryOutcome, base::DynError> parse_media_retry_notification(const binary::Node& notification,
                                                                                crypto::ByteView media_key) {
  const auto id = notification.attr_string_owned("id");
  if (!id) return std::unexpected(base::make_error("notification missing 'id' attribute"));

  const binary::Node* encrypt = nullptr;
  if (const auto* children = notification.children()) {
    for (const auto& child : *children) {
      if (child.tag.view() == "error") return outcome_of_error(child);
      if (!encrypt && child.tag.view() == "encrypt") encrypt = &child;
    }
  }
  if (!encrypt) return std::unexpected(base::make_error("notification has neither <error> nor <encrypt> child"));

  const auto* enc_p = first_child_bytes(*encrypt, "enc_p");
  if (!enc_p) return std::unexpected(base::make_error("missing enc_p in encrypt node"));
  const auto* enc_iv = first_child_bytes(*encrypt, "enc_iv");
  if (!enc_iv) return std::unexpected(base::make_error("missing enc_iv in encrypt node"));

  auto plaintext = decrypt_media_retry_payload(media_key, id->view(), view_of(*enc_iv), view_of(*enc_p));
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));

  auto answer = message_schema::decode_media_retry_notification({plaintext->data(), plaintext->size()});
  if (!answer) return std::unexpected(base::make_error("protobuf decode failed: {}", answer.error().message()));
  if (!answer->stanza_id)
    return std::unexpected(base::make_error("encrypted media retry notification missing stanza ID"));
  if (*answer->stanza_id != id->view())
    return std::unexpected(base::make_error("stanza ID mismatch: expected {}, got {}", id->view(), *answer->stanza_id));

  switch (answer->result.value_or(message_schema::MediaRetryNotification::RESULT_0)) {
    case message_schema::MediaRetryNotification::SUCCESS:
      if (!answer->direct_path) return std::unexpected(base::make_error("SUCCESS result but no directPath"));
      return Success{std::move(*answer->direct_path)};
    case message_schema::MediaRetryNotification::RESULT_2:
      return FailedCode2{};
    case message_schema::MediaRetryNotification::RESULT_3:
      return FailedCode3{};
    default:
      return Failed{};
  }
}

std::expected<std::vector<std::uint8_t>, base::DynError> decrypt_media_retry_payload(crypto::ByteView media_key,
                                                                                     std::string_view message_id,
                                                                                     crypto::ByteView iv,
                                                                                     crypto::ByteView ciphertext) {
  auto key = retry_key(media_key);
  if (!key) return std::unexpected(std::move(key.error()));
  if (iv.size() != kMediaRetryIvLength) return std::unexpected(base::make_error("Invalid IV length"));
  std::vector<std::uint8_t> plaintext;
  if (auto r = crypto::aes256_gcm_decrypt(key->view(), iv, crypto::as_bytes(message_id), ciphertext, plaintext); !r)
    return std::unexpected(base::make_error("AES-GCM decrypt failed: {}", crypto::debug_string(r.error())));
  return plaintext;
}

}  // namespace zadazi::messages
