#include "zadazi/pairing/pair_code.h"

#include <fmt/format.h>

#include <vector>

#include "zadazi/crypto/cipher.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/random.h"

namespace zadazi::pairing {
namespace {

using crypto::ByteView;

constexpr std::string_view kAdvSecretInfo = "adv_secret";
constexpr std::string_view kBundleKeyInfo = "link_code_pairing_key_bundle_encryption_key";

ByteView text_bytes(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  crypto::thread_rng().fill(out);
  return out;
}

bool in_alphabet(char c) noexcept { return kPairCodeAlphabet.find(c) != std::string_view::npos; }

char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

PairCodeError PairCodeError::code_already_outstanding(std::chrono::nanoseconds remaining) noexcept {
  PairCodeError e(Kind::CodeAlreadyOutstanding);
  e.remaining_ = remaining;
  return e;
}

PairCodeError PairCodeError::invalid_wrapped_data(std::size_t expected, std::size_t got) noexcept {
  PairCodeError e(Kind::InvalidWrappedData);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

PairCodeError PairCodeError::with_curve(Kind kind, crypto::CurveError cause) noexcept {
  PairCodeError e(kind);
  e.curve_ = cause;
  return e;
}

PairCodeError PairCodeError::invalid_primary_ephemeral_key(crypto::CurveError cause) noexcept {
  return with_curve(Kind::InvalidPrimaryEphemeralKey, cause);
}

PairCodeError PairCodeError::invalid_primary_identity_key(crypto::CurveError cause) noexcept {
  return with_curve(Kind::InvalidPrimaryIdentityKey, cause);
}

PairCodeError PairCodeError::ephemeral_key_agreement(crypto::CurveError cause) noexcept {
  return with_curve(Kind::EphemeralKeyAgreement, cause);
}

PairCodeError PairCodeError::identity_key_agreement(crypto::CurveError cause) noexcept {
  return with_curve(Kind::IdentityKeyAgreement, cause);
}

PairCodeError PairCodeError::bundle_aead(crypto::CryptoError cause) noexcept {
  PairCodeError e(Kind::BundleAead);
  e.cipher_ = cause;
  return e;
}

std::string_view kind_name(PairCodeError::Kind kind) noexcept {
  using K = PairCodeError::Kind;
  switch (kind) {
    case K::PhoneNumberRequired:
      return "PhoneNumberRequired";
    case K::PhoneNumberTooShort:
      return "PhoneNumberTooShort";
    case K::PhoneNumberNotInternational:
      return "PhoneNumberNotInternational";
    case K::InvalidCustomCode:
      return "InvalidCustomCode";
    case K::CodeAlreadyOutstanding:
      return "CodeAlreadyOutstanding";
    case K::InvalidWrappedData:
      return "InvalidWrappedData";
    case K::InvalidPrimaryEphemeralKey:
      return "InvalidPrimaryEphemeralKey";
    case K::InvalidPrimaryIdentityKey:
      return "InvalidPrimaryIdentityKey";
    case K::EphemeralKeyAgreement:
      return "EphemeralKeyAgreement";
    case K::IdentityKeyAgreement:
      return "IdentityKeyAgreement";
    case K::AdvSecretKeyDerivation:
      return "AdvSecretKeyDerivation";
    case K::BundleKeyDerivation:
      return "BundleKeyDerivation";
    case K::BundleAead:
      return "BundleAead";
    case K::NotWaiting:
      return "NotWaiting";
    case K::MissingPairingRef:
      return "MissingPairingRef";
    case K::Cancelled:
      return "Cancelled";
  }
  return "Unknown";
}

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  // Whole units, then the remainder as a fraction without trailing zeros.
  auto with_fraction = [](std::uint64_t whole, std::uint64_t rest, std::uint64_t scale, std::string_view unit) {
    std::string out = fmt::format("{}", whole);
    if (rest != 0) {
      std::string digits = fmt::format("{:0{}}", rest, scale == 1000000000 ? 9 : scale == 1000000 ? 6 : 3);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += '.';
      out += digits;
    }
    out += unit;
    return out;
  };
  if (ns >= 1000000000) return with_fraction(ns / 1000000000, ns % 1000000000, 1000000000, "s");
  if (ns >= 1000000) return with_fraction(ns / 1000000, ns % 1000000, 1000000, "ms");
  if (ns >= 1000) return with_fraction(ns / 1000, ns % 1000, 1000, "\u00b5s");
  return fmt::format("{}ns", ns);
}

std::string PairCodeError::message() const {
  switch (kind_) {
    case Kind::PhoneNumberRequired:
      return "phone number is required";
    case Kind::PhoneNumberTooShort:
      return "phone number is too short (must be at least 7 digits)";
    case Kind::PhoneNumberNotInternational:
      return "phone number must not start with 0 (use international format)";
    case Kind::InvalidCustomCode:
      return "invalid custom code: must be 8 characters from Crockford Base32 alphabet";
    case Kind::CodeAlreadyOutstanding:
      return "a pair code is already outstanding (" + format_duration(remaining_) + " left of its validity window)";
    case Kind::InvalidWrappedData:
      return fmt::format("invalid wrapped data: expected {} bytes, got {}", expected_, got_);
    case Kind::InvalidPrimaryEphemeralKey:
      return "primary device sent an invalid ephemeral public key";
    case Kind::InvalidPrimaryIdentityKey:
      return "primary device sent an invalid identity public key";
    case Kind::EphemeralKeyAgreement:
      return "ephemeral key agreement failed";
    case Kind::IdentityKeyAgreement:
      return "identity key agreement failed";
    case Kind::AdvSecretKeyDerivation:
      return "HKDF expand failed for adv_secret";
    case Kind::BundleKeyDerivation:
      return "HKDF expand failed for bundle encryption key";
    case Kind::BundleAead:
      return "AES-GCM encryption of key bundle failed";
    case Kind::NotWaiting:
      return "not in waiting state for pair code notification";
    case Kind::MissingPairingRef:
      return "server response missing pairing ref";
    case Kind::Cancelled:
      return "the pair-code flow was cancelled while it was being requested";
  }
  return "unknown pair code error";
}

std::string PairCodeError::debug_string() const {
  const std::string_view name = kind_name(kind_);
  switch (kind_) {
    case Kind::CodeAlreadyOutstanding:
      return fmt::format("{} {{ remaining: {} }}", name, format_duration(remaining_));
    case Kind::InvalidWrappedData:
      return fmt::format("{} {{ expected: {}, got: {} }}", name, expected_, got_);
    case Kind::InvalidPrimaryEphemeralKey:
    case Kind::InvalidPrimaryIdentityKey:
    case Kind::EphemeralKeyAgreement:
    case Kind::IdentityKeyAgreement:
      return fmt::format("{}({})", name, crypto::debug_string(curve_));
    case Kind::BundleAead:
      return fmt::format("{}({})", name, crypto::debug_string(cipher_));
    default:
      return std::string(name);
  }
}

base::ErrorRef PairCodeError::source() const noexcept {
  switch (kind_) {
    case Kind::InvalidPrimaryEphemeralKey:
    case Kind::InvalidPrimaryIdentityKey:
    case Kind::EphemeralKeyAgreement:
    case Kind::IdentityKeyAgreement:
      return base::ErrorRef::of(curve_);
    case Kind::BundleAead:
      return base::ErrorRef::of(cipher_);
    default:
      return {};
  }
}

PairCode encode_pair_code(std::span<const std::uint8_t, 5> b) {
  std::uint64_t bits = 0;
  for (std::uint8_t byte : b) bits = (bits << 8) | byte;
  PairCode code(8, '\0');
  for (int i = 0; i < 8; ++i) code[static_cast<std::size_t>(i)] = kPairCodeAlphabet[(bits >> (35 - 5 * i)) & 31];
  return code;
}

PairCode generate_pair_code() {
  const auto entropy = random_array<5>();
  return encode_pair_code(entropy);
}

bool is_valid_custom_pair_code(std::string_view code) noexcept {
  if (code.size() != 8) return false;
  for (char c : code)
    if (!in_alphabet(ascii_upper(c))) return false;
  return true;
}

std::expected<PairCode, PairCodeError> normalize_custom_pair_code(std::string_view code) {
  if (!is_valid_custom_pair_code(code)) return std::unexpected(PairCodeError::Kind::InvalidCustomCode);
  PairCode out(code);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::expected<std::string, PairCodeError> validate_pair_phone_number(std::string_view input) {
  std::string digits;
  for (char c : input)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.empty()) return std::unexpected(PairCodeError::Kind::PhoneNumberRequired);
  if (digits.size() < 7) return std::unexpected(PairCodeError::Kind::PhoneNumberTooShort);
  if (digits.front() == '0') return std::unexpected(PairCodeError::Kind::PhoneNumberNotInternational);
  return digits;
}

crypto::Secret<32> derive_pair_code_key(std::string_view code, std::span<const std::uint8_t, 32> salt) {
  crypto::Secret<32> key;
  // Cannot fail: the iteration count is not zero.
  (void)crypto::pbkdf2_hmac_sha256(text_bytes(code), salt, kPairCodeIterations, key.span());
  return key;
}

std::array<std::uint8_t, kWrappedKeySize> wrap_companion_ephemeral_key(std::span<const std::uint8_t, 32> public_key,
                                                                       std::string_view code,
                                                                       std::span<const std::uint8_t, 32> salt,
                                                                       std::span<const std::uint8_t, 16> counter) {
  std::array<std::uint8_t, kWrappedKeySize> out{};
  std::copy(salt.begin(), salt.end(), out.begin());
  std::copy(counter.begin(), counter.end(), out.begin() + 32);
  std::copy(public_key.begin(), public_key.end(), out.begin() + 48);
  const crypto::Secret<32> key = derive_pair_code_key(code, salt);
  // Key and counter have their exact sizes, so the cipher cannot refuse them.
  (void)crypto::aes256_ctr_apply(key.view(), counter, std::span<std::uint8_t>(out).subspan(48));
  return out;
}

std::array<std::uint8_t, kWrappedKeySize> wrap_companion_ephemeral_key(std::span<const std::uint8_t, 32> public_key,
                                                                       std::string_view code) {
  const auto salt = random_array<32>();
  const auto counter = random_array<16>();
  return wrap_companion_ephemeral_key(public_key, code, salt, counter);
}

std::expected<std::array<std::uint8_t, 32>, PairCodeError> unwrap_primary_ephemeral_key(
    std::span<const std::uint8_t> wrapped, std::string_view code) {
  if (wrapped.size() != kWrappedKeySize)
    return std::unexpected(PairCodeError::invalid_wrapped_data(kWrappedKeySize, wrapped.size()));
  std::array<std::uint8_t, 32> key_bytes{};
  std::copy(wrapped.begin() + 48, wrapped.end(), key_bytes.begin());
  const crypto::Secret<32> key = derive_pair_code_key(code, wrapped.first<32>());
  (void)crypto::aes256_ctr_apply(key.view(), wrapped.subspan(32, 16), key_bytes);
  return key_bytes;
}

std::expected<PairCodeKeyBundle, PairCodeError> build_pair_code_key_bundle(
    const libsignal::curve::KeyPair& ephemeral, std::span<const std::uint8_t, 32> primary_ephemeral_public,
    std::span<const std::uint8_t, 32> primary_identity_public, const libsignal::curve::KeyPair& identity,
    const BundleRandom& random) {
  using libsignal::curve::PublicKey;
  auto ephemeral_shared = ephemeral.private_key.agree(PublicKey(primary_ephemeral_public));
  if (!ephemeral_shared) return std::unexpected(PairCodeError::ephemeral_key_agreement(ephemeral_shared.error()));
  auto identity_shared = identity.private_key.agree(PublicKey(primary_identity_public));
  if (!identity_shared) return std::unexpected(PairCodeError::identity_key_agreement(identity_shared.error()));

  PairCodeKeyBundle bundle;
  crypto::Secret<96> ikm;
  std::copy_n(ephemeral_shared->data(), 32, ikm.data());
  std::copy_n(identity_shared->data(), 32, ikm.data() + 32);
  std::copy_n(random.adv_random.data(), 32, ikm.data() + 64);
  if (!crypto::hkdf_sha256_zero_salt(ikm.view(), text_bytes(kAdvSecretInfo), bundle.adv_secret.span()))
    return std::unexpected(PairCodeError::Kind::AdvSecretKeyDerivation);

  crypto::Secret<96> plaintext;
  std::copy_n(identity.public_key.data(), 32, plaintext.data());
  std::copy_n(primary_identity_public.data(), 32, plaintext.data() + 32);
  std::copy_n(random.adv_random.data(), 32, plaintext.data() + 64);

  crypto::Secret<32> bundle_key;
  if (!crypto::hkdf_sha256_with_salt(random.salt, ephemeral_shared->view(), text_bytes(kBundleKeyInfo),
                                     bundle_key.span()))
    return std::unexpected(PairCodeError::Kind::BundleKeyDerivation);

  std::vector<std::uint8_t> sealed;
  sealed.reserve(112);
  if (auto sealed_ok = crypto::aes256_gcm_encrypt(bundle_key.view(), random.nonce, {}, plaintext.view(), sealed);
      !sealed_ok)
    return std::unexpected(PairCodeError::bundle_aead(sealed_ok.error()));
  if (sealed.size() != 112) return std::unexpected(PairCodeError::bundle_aead(crypto::CryptoError::BackendFailed));

  std::copy(random.salt.begin(), random.salt.end(), bundle.wrapped.begin());
  std::copy(random.nonce.begin(), random.nonce.end(), bundle.wrapped.begin() + 32);
  std::copy(sealed.begin(), sealed.end(), bundle.wrapped.begin() + 44);
  return bundle;
}

std::expected<PairCodeKeyBundle, PairCodeError> build_pair_code_key_bundle(
    const libsignal::curve::KeyPair& ephemeral, std::span<const std::uint8_t, 32> primary_ephemeral_public,
    std::span<const std::uint8_t, 32> primary_identity_public, const libsignal::curve::KeyPair& identity) {
  BundleRandom random;
  crypto::thread_rng().fill(random.adv_random);
  crypto::thread_rng().fill(random.salt);
  crypto::thread_rng().fill(random.nonce);
  auto bundle =
      build_pair_code_key_bundle(ephemeral, primary_ephemeral_public, primary_identity_public, identity, random);
  crypto::secure_wipe(random.adv_random);
  return bundle;
}

}  // namespace zadazi::pairing
