#include "zadazi/pairing/pair_code.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace zadazi::pairing {
namespace {

using libsignal::curve::KeyPair;
using Kind = PairCodeError::Kind;
using namespace std::chrono_literals;

// Independent computations through OpenSSL's own interfaces, to check ours against.
std::array<std::uint8_t, 32> openssl_pbkdf2(std::string_view code, std::span<const std::uint8_t> salt) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), salt.data(), static_cast<int>(salt.size()),
                              131072, EVP_sha256(), 32, out.data()),
            1);
  return out;
}

std::vector<std::uint8_t> openssl_cipher(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in,
                                         bool encrypt, std::span<std::uint8_t> tag = {}) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> out(in.size() + 16);
  int n = 0;
  int total = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0), 1);
  if (cipher == EVP_aes_256_gcm()) {
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr), 1);
  }
  EXPECT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.data(), -1), 1);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  total = n;
  if (!encrypt && !tag.empty()) {
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()), 1);
  }
  const int final_ok = EVP_CipherFinal_ex(ctx, out.data() + total, &n);
  EXPECT_EQ(final_ok, 1);
  total += n;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(total));
  return out;
}

std::array<std::uint8_t, 32> openssl_hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                          std::string_view info) {
  std::array<std::uint8_t, 32> out{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  std::array<std::uint8_t, 32> zero{};
  const auto s = salt.empty() ? std::span<const std::uint8_t>(zero) : salt;
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, s.data(), static_cast<int>(s.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())),
            1);
  std::size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

std::array<std::uint8_t, 32> openssl_x25519(std::span<const std::uint8_t, 32> priv,
                                            std::span<const std::uint8_t, 32> pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, b), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(b);
  EVP_PKEY_free(a);
  return out;
}

TEST(PairCodeTest, EncodingOfKnownEntropy) {
  struct Case {
    std::array<std::uint8_t, 5> bytes;
    const char* code;
  } cases[] = {
      {{0, 0, 0, 0, 0}, "11111111"},
      {{0xff, 0xff, 0xff, 0xff, 0xff}, "ZZZZZZZZ"},
      {{0, 0, 0, 0, 1}, "11111112"},
      {{0x80, 0, 0, 0, 0}, "H1111111"},              // the top bit alone: index 16 of the first group
      {{0x08, 0x42, 0x10, 0x84, 0x21}, "22222222"},  // every group 1
  };
  for (const auto& c : cases) EXPECT_EQ(encode_pair_code(c.bytes), c.code);

  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const PairCode code = generate_pair_code();
    ASSERT_EQ(code.size(), 8u);
    for (char ch : code) EXPECT_NE(kPairCodeAlphabet.find(ch), std::string_view::npos) << code;
    EXPECT_TRUE(is_valid_custom_pair_code(code));
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 30u);
}

TEST(PairCodeTest, CustomCodes) {
  struct Case {
    const char* code;
    bool valid;
  } cases[] = {
      {"abcd2345", true},   {"ABCD2345", true},  {"ABCDL234", true},  {"ABCD234", false},
      {"ABCD23450", false}, {"ABCD234O", false}, {"ABCD2340", false}, {"ABCD234I", false},
      {"ABCD234U", false},  {"", false},         {"ABCD 234", false}, {"ABCD-234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(is_valid_custom_pair_code(c.code), c.valid);
    auto normal = normalize_custom_pair_code(c.code);
    EXPECT_EQ(normal.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(normal.error().kind(), Kind::InvalidCustomCode);
    }
  }
  EXPECT_EQ(*normalize_custom_pair_code("abcd2345"), "ABCD2345");
  // Non-ASCII bytes are not letters to upper-case.
  EXPECT_FALSE(is_valid_custom_pair_code("ABCD23\xc3\xa9"));
}

TEST(PairCodeTest, PhoneNumbers) {
  struct Case {
    const char* input;
    std::optional<std::string> digits;
    Kind error;
  } cases[] = {
      {"+1 (555) 123-4567", "15551234567", {}},
      {"1234567", "1234567", {}},
      {"", std::nullopt, Kind::PhoneNumberRequired},
      {"+-", std::nullopt, Kind::PhoneNumberRequired},
      {"phone", std::nullopt, Kind::PhoneNumberRequired},
      {"123456", std::nullopt, Kind::PhoneNumberTooShort},
      {"0123456789", std::nullopt, Kind::PhoneNumberNotInternational},
      {"+44 \xd9\xa1\xd9\xa2 7911 123456", "447911123456", {}},  // Arabic-Indic digits dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = validate_pair_phone_number(c.input);
    ASSERT_EQ(r.has_value(), c.digits.has_value());
    if (c.digits) {
      EXPECT_EQ(*r, *c.digits);
    } else {
      EXPECT_EQ(r.error().kind(), c.error);
    }
  }
}

TEST(PairCodeErrorTest, MessagesAndDebugForms) {
  struct Case {
    PairCodeError error;
    const char* message;
    const char* debug;
  } cases[] = {
      {Kind::PhoneNumberRequired, "phone number is required", "PhoneNumberRequired"},
      {Kind::PhoneNumberTooShort, "phone number is too short (must be at least 7 digits)", "PhoneNumberTooShort"},
      {Kind::PhoneNumberNotInternational, "phone number must not start with 0 (use international format)",
       "PhoneNumberNotInternational"},
      {Kind::InvalidCustomCode, "invalid custom code: must be 8 characters from Crockford Base32 alphabet",
       "InvalidCustomCode"},
      {PairCodeError::code_already_outstanding(179500ms),
       "a pair code is already outstanding (179.5s left of its validity window)",
       "CodeAlreadyOutstanding { remaining: 179.5s }"},
      {PairCodeError::invalid_wrapped_data(80, 79), "invalid wrapped data: expected 80 bytes, got 79",
       "InvalidWrappedData { expected: 80, got: 79 }"},
      {PairCodeError::invalid_primary_ephemeral_key(crypto::CurveError::InvalidKey),
       "primary device sent an invalid ephemeral public key", "InvalidPrimaryEphemeralKey(InvalidKey)"},
      {PairCodeError::invalid_primary_identity_key(crypto::CurveError::InvalidKey),
       "primary device sent an invalid identity public key", "InvalidPrimaryIdentityKey(InvalidKey)"},
      {PairCodeError::ephemeral_key_agreement(crypto::CurveError::Crypto), "ephemeral key agreement failed",
       "EphemeralKeyAgreement(Crypto)"},
      {PairCodeError::identity_key_agreement(crypto::CurveError::Crypto), "identity key agreement failed",
       "IdentityKeyAgreement(Crypto)"},
      {Kind::AdvSecretKeyDerivation, "HKDF expand failed for adv_secret", "AdvSecretKeyDerivation"},
      {Kind::BundleKeyDerivation, "HKDF expand failed for bundle encryption key", "BundleKeyDerivation"},
      {PairCodeError::bundle_aead(crypto::CryptoError::BackendFailed), "AES-GCM encryption of key bundle failed",
       "BundleAead(BackendFailed)"},
      {Kind::NotWaiting, "not in waiting state for pair code notification", "NotWaiting"},
      {Kind::MissingPairingRef, "server response missing pairing ref", "MissingPairingRef"},
      {Kind::Cancelled, "the pair-code flow was cancelled while it was being requested", "Cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(PairCodeErrorTest, CurveAndCipherCausesAreTheSourceOnly) {
  const PairCodeError identity = PairCodeError::invalid_primary_identity_key(crypto::CurveError::InvalidKey);
  ASSERT_TRUE(identity.source());
  ASSERT_NE(identity.source().downcast<crypto::CurveError>(), nullptr);
  EXPECT_EQ(*identity.source().downcast<crypto::CurveError>(), crypto::CurveError::InvalidKey);
  EXPECT_EQ(identity.message().find(std::string(crypto::message(crypto::CurveError::InvalidKey))), std::string::npos);
  const PairCodeError aead = PairCodeError::bundle_aead(crypto::CryptoError::AuthFailed);
  ASSERT_NE(aead.source().downcast<crypto::CryptoError>(), nullptr);
  EXPECT_EQ(*aead.source().downcast<crypto::CryptoError>(), crypto::CryptoError::AuthFailed);
  for (const PairCodeError& plain : {PairCodeError(Kind::PhoneNumberRequired), PairCodeError(Kind::Cancelled),
                                     PairCodeError::invalid_wrapped_data(80, 1)}) {
    EXPECT_FALSE(plain.source()) << plain.debug_string();
  }
}

TEST(PairCodeErrorTest, DurationForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {180s, "180s"},        {179500ms, "179.5s"},   {1s + 1ns, "1.000000001s"}, {999ms, "999ms"}, {1500us, "1.5ms"},
      {250us, "250\u00b5s"}, {1200ns, "1.2\u00b5s"}, {999ns, "999ns"},           {0ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

TEST(PairCodeCryptoTest, CodeKeyIsPbkdf2OfTheCode) {
  std::array<std::uint8_t, 32> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 7);
  const auto ours = derive_pair_code_key("ABCD2345", salt);
  EXPECT_EQ(ours.array(), openssl_pbkdf2("ABCD2345", salt));
}

TEST(PairCodeCryptoTest, WrapIsCtrUnderTheCodeKeyAndUnwrapInvertsIt) {
  const KeyPair key = KeyPair::generate();
  std::array<std::uint8_t, 32> salt{};
  std::array<std::uint8_t, 16> counter{};
  salt.fill(0x5a);
  counter.fill(0xff);  // the counter wraps past 2^128 - 1 inside the 32 bytes
  const auto wrapped = wrap_companion_ephemeral_key(key.public_key.bytes(), "ABCD2345", salt, counter);
  EXPECT_TRUE(std::equal(salt.begin(), salt.end(), wrapped.begin()));
  EXPECT_TRUE(std::equal(counter.begin(), counter.end(), wrapped.begin() + 32));
  const auto expected =
      openssl_cipher(EVP_aes_256_ctr(), openssl_pbkdf2("ABCD2345", salt), counter, key.public_key.bytes(), true);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), wrapped.begin() + 48));

  auto back = unwrap_primary_ephemeral_key(wrapped, "ABCD2345");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, key.public_key.bytes());
  auto other = unwrap_primary_ephemeral_key(wrapped, "ABCD2346");
  ASSERT_TRUE(other.has_value());  // a wrong code is not detected here
  EXPECT_NE(*other, key.public_key.bytes());

  const auto fresh = wrap_companion_ephemeral_key(key.public_key.bytes(), "ABCD2345");
  EXPECT_EQ(*unwrap_primary_ephemeral_key(fresh, "ABCD2345"), key.public_key.bytes());
  EXPECT_FALSE(std::equal(fresh.begin(), fresh.begin() + 48, wrapped.begin()));  // fresh salt and counter

  for (std::size_t size : {0u, 79u, 81u}) {
    std::vector<std::uint8_t> bad(size);
    auto r = unwrap_primary_ephemeral_key(bad, "ABCD2345");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PairCodeError::invalid_wrapped_data(80, size));
  }
  EXPECT_EQ(unwrap_primary_ephemeral_key(std::vector<std::uint8_t>(79), "X").error().message(),
            "invalid wrapped data: expected 80 bytes, got 79");
}

TEST(PairCodeCryptoTest, KeyBundleOpensWithTheDerivedKeyAndHoldsBothIdentities) {
  const KeyPair ephemeral = KeyPair::generate();
  const KeyPair identity = KeyPair::generate();
  const KeyPair primary_ephemeral = KeyPair::generate();
  const KeyPair primary_identity = KeyPair::generate();
  BundleRandom random;
  random.adv_random.fill(0x11);
  random.salt.fill(0x22);
  random.nonce.fill(0x33);

  auto bundle = build_pair_code_key_bundle(ephemeral, primary_ephemeral.public_key.bytes(),
                                           primary_identity.public_key.bytes(), identity, random);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().debug_string();
  const auto& w = bundle->wrapped;
  EXPECT_TRUE(std::equal(random.salt.begin(), random.salt.end(), w.begin()));
  EXPECT_TRUE(std::equal(random.nonce.begin(), random.nonce.end(), w.begin() + 32));

  // What the phone computes on its side.
  const auto eph_shared = openssl_x25519(primary_ephemeral.private_key.bytes().span(), ephemeral.public_key.bytes());
  const auto id_shared = openssl_x25519(primary_identity.private_key.bytes().span(), identity.public_key.bytes());
  const auto bundle_key = openssl_hkdf(random.salt, eph_shared, "link_code_pairing_key_bundle_encryption_key");
  std::array<std::uint8_t, 16> tag{};
  std::copy(w.end() - 16, w.end(), tag.begin());
  const auto plain = openssl_cipher(EVP_aes_256_gcm(), bundle_key, random.nonce,
                                    std::span<const std::uint8_t>(w.data() + 44, 96), false, tag);
  ASSERT_EQ(plain.size(), 96u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 32, identity.public_key.begin()));
  EXPECT_TRUE(std::equal(plain.begin() + 32, plain.begin() + 64, primary_identity.public_key.begin()));
  EXPECT_TRUE(std::equal(plain.begin() + 64, plain.end(), random.adv_random.begin()));

  std::vector<std::uint8_t> ikm(eph_shared.begin(), eph_shared.end());
  ikm.insert(ikm.end(), id_shared.begin(), id_shared.end());
  ikm.insert(ikm.end(), random.adv_random.begin(), random.adv_random.end());
  EXPECT_EQ(bundle->adv_secret.array(), openssl_hkdf({}, ikm, "adv_secret"));

  auto drawn = build_pair_code_key_bundle(ephemeral, primary_ephemeral.public_key.bytes(),
                                          primary_identity.public_key.bytes(), identity);
  ASSERT_TRUE(drawn.has_value());
  EXPECT_EQ(drawn->wrapped.size(), kWrappedBundleSize);
  EXPECT_FALSE(drawn->adv_secret == bundle->adv_secret);
}

TEST(PairCodeCryptoTest, SmallOrderPrimaryKeysEndTheBundleStep) {
  const KeyPair ours = KeyPair::generate();
  const KeyPair theirs = KeyPair::generate();
  const std::array<std::uint8_t, 32> zero{};  // u = 0: every agreement with it is all zero
  std::array<std::uint8_t, 32> one{};
  one[0] = 1;  // u = 1 has order 1 as well

  auto eph = build_pair_code_key_bundle(ours, zero, theirs.public_key.bytes(), ours);
  ASSERT_FALSE(eph.has_value());
  EXPECT_EQ(eph.error().kind(), Kind::EphemeralKeyAgreement);
  auto id = build_pair_code_key_bundle(ours, theirs.public_key.bytes(), one, ours);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().kind(), Kind::IdentityKeyAgreement);
}

}  // namespace
}  // namespace zadazi::pairing
