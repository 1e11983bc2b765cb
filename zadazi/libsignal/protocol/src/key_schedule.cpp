#include "zadazi/libsignal/protocol/key_schedule.h"

#include <cstring>

#include "internal/prim.h"
#include "zadazi/base/try.h"

namespace zadazi::libsignal::engine {

namespace {
using C = EngineError::Code;
namespace prim = prim_internal;

// Keeps the compiler from turning the byte checks into an early exit.
inline std::uint8_t barrier(std::uint8_t v) {
  asm volatile("" : "+r"(v));
  return v;
}

ByteView label(const char* s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)); }
}  // namespace

std::expected<void, EngineError> check_not_all_zero(ByteView bytes32) {
  std::uint8_t all_zero = 1;
  for (std::uint8_t b : bytes32) all_zero &= barrier(static_cast<std::uint8_t>(b == 0));
  if (all_zero) return std::unexpected(C::CryptoFailed);
  return {};
}

std::expected<void, EngineError> check_mac(ByteView computed, ByteView received) {
  if (computed.size() != received.size()) return std::unexpected(C::AuthenticationFailed);
  std::uint8_t same = 1;
  for (std::size_t i = 0; i < computed.size(); ++i)
    same &= barrier(static_cast<std::uint8_t>(computed[i] == received[i]));
  if (!same) return std::unexpected(C::AuthenticationFailed);
  return {};
}

std::expected<RootAndChain, EngineError> derive_initial_keys(std::span<const Agreement> agreements) {
  WipingBytes buffer;
  buffer.bytes.reserve(32 + 32 * agreements.size());
  buffer.bytes.assign(32, 0xFF);
  for (const auto& a : agreements) {
    auto shared = prim::x25519(*a.our_private, *a.their_public);
    if (!shared) return std::unexpected(C::CryptoFailed);
    TRY(check_not_all_zero(shared->view()));
    buffer.bytes.insert(buffer.bytes.end(), shared->data(), shared->data() + 32);
  }
  Secret<64> out;
  if (!prim::hkdf_sha256({}, buffer.bytes, label("WhisperText"), out.span())) return std::unexpected(C::CryptoFailed);
  return RootAndChain{Secret32(out.view().first(32)), Secret32(out.view().subspan(32))};
}

std::expected<RootAndChain, EngineError> ratchet_root_key(const Secret32& root_key, const Secret32& our_private,
                                                          const Key32& their_public) {
  auto shared = prim::x25519(our_private, their_public);
  if (!shared) return std::unexpected(C::CryptoFailed);
  TRY(check_not_all_zero(shared->view()));
  Secret<64> out;
  if (!prim::hkdf_sha256(root_key.view(), shared->view(), label("WhisperRatchet"), out.span()))
    return std::unexpected(C::CryptoFailed);
  return RootAndChain{Secret32(out.view().first(32)), Secret32(out.view().subspan(32))};
}

std::expected<MessageKeyMaterial, EngineError> derive_message_keys(const MessageKeySource& source) {
  if (const auto* s = std::get_if<SeedKey>(&source)) {
    Secret<80> out;
    if (!prim::hkdf_sha256({}, s->seed.view(), label("WhisperMessageKeys"), out.span()))
      return std::unexpected(C::CryptoFailed);
    return MessageKeyMaterial{Secret32(out.view().first(32)), Secret32(out.view().subspan(32, 32)),
                              Secret<16>(out.view().subspan(64))};
  }
  if (const auto* m = std::get_if<MessageKeyMaterial>(&source)) return *m;
  return std::get<std::shared_ptr<const SharedMaterial>>(source)->material;
}

std::expected<SenderMessageKeys, EngineError> derive_sender_message_keys(const Secret32& seed) {
  Secret<48> out;
  if (!prim::hkdf_sha256({}, seed.view(), label("WhisperGroup"), out.span())) return std::unexpected(C::CryptoFailed);
  return SenderMessageKeys{Secret32(out.view().subspan(16)), Secret<16>(out.view().first(16))};
}

}  // namespace zadazi::libsignal::engine
