#include "zadazi/noise/cert_chain.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/messages.h"
#include "zadazi/base/service_values.h"
#include "zadazi/base/try.h"
#include "zadazi/libsignal/curve/keys.h"

namespace zadazi::noise {

namespace {

std::string optional_text(const std::optional<uint32_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Fields 4 and 5 of the certificate details are its validity bounds, not before and not after.
bool within(uint64_t now, const std::optional<uint64_t>& not_before, const std::optional<uint64_t>& not_after) {
  return not_before.value_or(0) <= now && now < not_after.value_or(0);
}

}  // namespace

std::expected<void, HandshakeError> verify_cert_signature(std::span<const uint8_t, 32> public_key,
                                                          std::span<const uint8_t> details,
                                                          std::optional<std::span<const uint8_t>> signature,
                                                          const char* label, const CertTrust& trust) {
  if (trust.checks.skipped()) return {};
  if (!signature) return std::unexpected(HandshakeError::cert(fmt::format("Missing {} signature", label)));
  if (signature->size() != 64 || trust.verifier == nullptr ||
      !trust.verifier(public_key, details, std::span<const uint8_t, 64>(signature->data(), 64))) {
    return std::unexpected(HandshakeError::cert(fmt::format("{} signature failed XEdDSA verify", label)));
  }
  return {};
}

std::expected<CertResult, HandshakeError> verify_cert_chain(std::span<const uint8_t> chain_bytes,
                                                            std::span<const uint8_t> server_static_key,
                                                            const CertTrust& trust) {
  using noise_internal::bytes_of;
  using noise_internal::decode_cert_chain;
  using noise_internal::decode_details;
  auto chain = decode_cert_chain(chain_bytes);
  if (!chain) return std::unexpected(HandshakeError::proto_decode(chain.error()));
  if (!chain->intermediate) return std::unexpected(HandshakeError::cert("Missing intermediate cert"));
  if (!chain->leaf) return std::unexpected(HandshakeError::cert("Missing leaf cert"));
  const auto& inter = *chain->intermediate;
  const auto& leaf = *chain->leaf;
  if (!inter.details) return std::unexpected(HandshakeError::cert("Missing intermediate details"));
  auto inter_details = decode_details(bytes_of(*inter.details));
  if (!inter_details) return std::unexpected(HandshakeError::proto_decode(inter_details.error()));
  const uint32_t issuer = inter_details->issuer_serial.value_or(0);
  if (issuer != trust.root_serial) {
    return std::unexpected(HandshakeError::cert(
        fmt::format("Unexpected intermediate issuer serial: got {}, expected {}", issuer, trust.root_serial)));
  }
  if (!inter_details->key || inter_details->key->empty())
    return std::unexpected(HandshakeError::cert("Intermediate details missing key"));
  if (inter_details->key->size() != 32)
    return std::unexpected(HandshakeError::cert("Intermediate details key is not 32 bytes"));
  std::optional<std::span<const uint8_t>> inter_sig;
  if (inter.signature) inter_sig = bytes_of(*inter.signature);
  TRY(verify_cert_signature(trust.root_key, bytes_of(*inter.details), inter_sig, "intermediate", trust));
  // Validity is checked on every path, not only when a cached chain is reused.
  if (!within(trust.now_unix_seconds, inter_details->field4, inter_details->field5))
    return std::unexpected(HandshakeError::cert("Intermediate cert is outside its validity period"));

  if (!leaf.details) return std::unexpected(HandshakeError::cert("Missing leaf details"));
  auto leaf_details = decode_details(bytes_of(*leaf.details));
  if (!leaf_details) return std::unexpected(HandshakeError::proto_decode(leaf_details.error()));
  if (leaf_details->issuer_serial != inter_details->serial) {
    return std::unexpected(HandshakeError::cert(fmt::format("Leaf issuer serial mismatch: got {}, expected {}",
                                                            optional_text(leaf_details->issuer_serial),
                                                            optional_text(inter_details->serial))));
  }
  if (!leaf_details->key || leaf_details->key->size() != 32 || server_static_key.size() != 32 ||
      !std::ranges::equal(bytes_of(*leaf_details->key), server_static_key)) {
    return std::unexpected(HandshakeError::cert("Cert key does not match decrypted static key"));
  }
  std::optional<std::span<const uint8_t>> leaf_sig;
  if (leaf.signature) leaf_sig = bytes_of(*leaf.signature);
  TRY(verify_cert_signature(std::span<const uint8_t, 32>(bytes_of(*inter_details->key).data(), 32),
                            bytes_of(*leaf.details), leaf_sig, "leaf", trust));
  if (!within(trust.now_unix_seconds, leaf_details->field4, leaf_details->field5))
    return std::unexpected(HandshakeError::cert("Leaf cert is outside its validity period"));

  if (trust.checks.skipped()) return SignaturesSkipped{};
  VerifiedServerCert out;
  std::memcpy(out.intermediate_key.data(), inter_details->key->data(), 32);
  std::memcpy(out.leaf_key.data(), leaf_details->key->data(), 32);
  out.intermediate_not_before = inter_details->field4.value_or(0);
  out.intermediate_not_after = inter_details->field5.value_or(0);
  out.leaf_not_before = leaf_details->field4.value_or(0);
  out.leaf_not_after = leaf_details->field5.value_or(0);
  return out;
}

bool xeddsa_verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t, 64> signature) {
  return libsignal::curve::PublicKey(public_key).verify_signature(message, signature);
}

CertTrust CertTrust::service(uint64_t now_unix_seconds) {
  CertTrust t(now_unix_seconds);
  const auto hex = base::service::kServerRootPublicKeyHex;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i < 32; ++i)
    t.root_key[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  t.root_serial = kServiceRootSerial;
  return t;
}

bool cert_valid_at(const VerifiedServerCert& c, uint64_t now) {
  return c.intermediate_not_before <= now && now < c.intermediate_not_after && c.leaf_not_before <= now &&
         now < c.leaf_not_after;
}

}  // namespace zadazi::noise
