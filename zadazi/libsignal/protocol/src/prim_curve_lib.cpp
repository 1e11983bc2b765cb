// Curve25519 operations of the engine over the project's curve library.
#include "internal/prim.h"
#include "zadazi/crypto/random.h"
#include "zadazi/libsignal/curve/keys.h"

namespace zadazi::libsignal::prim_internal {

std::optional<Secret32> x25519(const Secret32& private_key, const Key32& public_key) {
  Secret32 out(curve::x25519(std::span<const std::uint8_t, 32>(private_key.data(), 32),
                             std::span<const std::uint8_t, 32>(public_key)));
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < 32; ++i) acc |= out[i];
  if (acc == 0) return std::nullopt;
  return out;
}

Key32 public_from_private(const Secret32& private_key) {
  auto k = curve::PrivateKey::decode(private_key.view());
  if (!k) return Key32{};
  return k->public_key().bytes();
}

bool xeddsa_verify(const Key32& public_key, ByteView message, ByteView signature64) {
  if (signature64.size() != 64) return false;
  return curve::PublicKey(public_key)
      .verify_signature(message, std::span<const std::uint8_t, 64>(signature64.data(), 64));
}

std::optional<std::array<std::uint8_t, 64>> xeddsa_sign(const Secret32& private_key, ByteView message,
                                                        RandomSource& rng) {
  auto sig = curve::sign_with_private_key(private_key.span(), message, rng);
  if (!sig) return std::nullopt;
  return *sig;
}

struct SigningEntry {
  std::shared_ptr<const curve::SigningKeyCacheEntry> entry;
};

struct VerifyingEntry {
  Key32 public_key{};
  std::optional<curve::VerifyingKey> key;
};

std::shared_ptr<const SigningEntry> make_signing_entry(const Secret32& private_key) {
  return std::make_shared<const SigningEntry>(
      SigningEntry{curve::SigningKeyCacheEntry::make(std::span<const std::uint8_t, 32>(private_key.data(), 32))});
}

bool signing_entry_matches(const SigningEntry& e, const Key32& public_key, const Secret32& private_key) {
  return e.entry->public_key.bytes() == public_key &&
         constant_time_equal(ByteView(e.entry->private_key.data(), 32), private_key.view());
}

std::optional<std::array<std::uint8_t, 64>> sign_with_entry(const SigningEntry& e, const Secret32& private_key,
                                                            ByteView message, RandomSource& rng) {
  auto sig = curve::sign_with_cached_key(e.entry.get(), private_key.span(), message, rng);
  if (!sig) return std::nullopt;
  return *sig;
}

std::shared_ptr<const VerifyingEntry> make_verifying_entry(const Key32& public_key) {
  return std::make_shared<const VerifyingEntry>(
      VerifyingEntry{public_key, curve::VerifyingKey::prepare(curve::PublicKey(public_key))});
}

bool verifying_entry_matches(const VerifyingEntry& e, const Key32& public_key) { return e.public_key == public_key; }
bool verifying_entry_valid(const VerifyingEntry& e) { return e.key.has_value(); }

bool verify_with_entry(const VerifyingEntry& e, ByteView message, ByteView signature64) {
  if (!e.key || signature64.size() != 64) return false;
  return e.key->verify(message, std::span<const std::uint8_t, 64>(signature64.data(), 64));
}

}  // namespace zadazi::libsignal::prim_internal
