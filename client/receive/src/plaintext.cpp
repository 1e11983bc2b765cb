#include "orvalis/receive/plaintext.h"

#include <fmt/format.h>

#include "message_schema/message_context_info.schema.h"

namespace orvalis::receive {

std::expected<std::span<const std::uint8_t>, std::string> unpad_plaintext(std::span<const std::uint8_t> plaintext,
                                                                          zadazi::store::EncType type) {
  if (type == zadazi::store::EncType::MsMsg) return plaintext;
  if (plaintext.empty()) return std::unexpected(std::string("plaintext is empty, cannot unpad"));
  const std::size_t n = plaintext.back();
  if (n == 0 || n > plaintext.size()) return std::unexpected(fmt::format("invalid padding length: {}", n));
  for (std::size_t i = plaintext.size() - n; i < plaintext.size(); ++i) {
    if (plaintext[i] != n) return std::unexpected(std::string("invalid padding bytes"));
  }
  return plaintext.first(plaintext.size() - n);
}

std::expected<DecodedPlaintext, std::string> decode_plaintext(std::span<const std::uint8_t> unpadded) {
  auto decoded = message_schema::decode<message_schema::Message>(unpadded);
  if (!decoded)
    return std::unexpected(fmt::format("Failed to decode decrypted plaintext: {}", decoded.error().message()));
  DecodedPlaintext out;
  out.message = std::move(*decoded);
  if (out.message.field31.get() != nullptr && out.message.field31->message.get() != nullptr) {
    out.device_sent = true;
    message_schema::Message inner = *out.message.field31->message;
    out.message = std::move(inner);
  }
  const auto& m = out.message;
  const auto* skdm = m.field2.get() != nullptr ? m.field2.get() : m.field15.get();
  if (skdm != nullptr && skdm->field2) {
    out.distribution_group = skdm->field1.value_or(std::string());
    out.distribution = zadazi::base::Bytes::copy_from(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(skdm->field2->data()), skdm->field2->size()));
  }
  if (skdm != nullptr && !m.text) {
    // Only the distribution (and the message context) when nothing else is left once they are set aside.
    message_schema::Message rest = m;
    rest.field2.reset();
    rest.field15.reset();
    rest.message_context_info.reset();
    out.distribution_only = message_schema::encoded_len(rest) == 0;
  }
  return out;
}

}  // namespace orvalis::receive
