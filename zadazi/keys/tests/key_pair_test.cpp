#include "zadazi/keys/key_pair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <velmora_test/expected_matchers.h>

#include <algorithm>
#include <new>
#include <string>

namespace zadazi::keys {
namespace {

using velmora_test::IsOk;

std::array<std::uint8_t, 32> from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(Curve, Rfc7748PublicKeys) {
  struct Case {
    const char* private_hex;
    const char* public_hex;
  };
  const Case cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrivateKey(from_hex(c.private_hex)).public_key().bytes(), from_hex(c.public_hex)) << c.private_hex;
  }
}

// OpenSSL's X25519 as an independent reference, on seeded random scalars including unclamped ones.
TEST(Curve, PublicKeysMatchOpenSslOnSeededScalars) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  crypto::ChaChaRng rng(seed);
  for (int i = 0; i < 32; ++i) {
    std::array<std::uint8_t, 32> scalar{};
    for (std::size_t w = 0; w < 8; ++w) {
      const std::uint32_t word = rng.next_u32();
      for (std::size_t b = 0; b < 4; ++b) scalar[4 * w + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size());
    ASSERT_NE(pkey, nullptr);
    std::array<std::uint8_t, 32> expected{};
    std::size_t len = expected.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey, expected.data(), &len), 1);
    EVP_PKEY_free(pkey);
    EXPECT_EQ(PrivateKey(scalar).public_key().bytes(), expected) << "draw " << i;
    auto clamped = scalar;
    libsignal::curve::clamp(clamped);
    EXPECT_EQ(PrivateKey(clamped).public_key().bytes(), expected) << "draw " << i;
  }
}

TEST(KeyPair, GeneratedKeysAreClampedAndConsistent) {
  std::array<std::uint8_t, 32> seed{};
  seed[5] = 42;
  crypto::ChaChaRng rng(seed);
  for (int i = 0; i < 16; ++i) {
    const auto before = rng.words_drawn();
    const KeyPair pair = KeyPair::generate(rng);
    EXPECT_EQ(rng.words_drawn(), before + 8);
    const auto priv = pair.private_key.bytes();
    EXPECT_EQ(priv[0] & 0x07, 0);
    EXPECT_EQ(priv[31] & 0x80, 0);
    EXPECT_EQ(priv[31] & 0x40, 0x40);
    EXPECT_EQ(pair.public_key, pair.private_key.public_key());
  }
}

TEST(KeyPair, SuccessiveDrawsDiffer) {
  crypto::ChaChaRng& rng = crypto::thread_rng();
  const KeyPair a = KeyPair::generate(rng);
  const KeyPair b = KeyPair::generate(rng);
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_FALSE(a.private_key == b.private_key);
}

TEST(KeyPair, ReleaseZerosPrivateHalfOnly) {
  alignas(KeyPair) std::array<std::uint8_t, sizeof(KeyPair)> storage{};
  auto* pair = new (storage.data()) KeyPair(KeyPair::generate(crypto::thread_rng()));
  const PublicKey pub = pair->public_key;
  // Layout: the public key, then the private key (its 32 bytes and its signing slot) up to the end.
  ASSERT_EQ(reinterpret_cast<const std::uint8_t*>(&pair->private_key) - storage.data(), 32);
  pair->~KeyPair();
  EXPECT_TRUE(std::equal(pub.bytes().begin(), pub.bytes().end(), storage.begin()));
  EXPECT_TRUE(std::all_of(storage.begin() + 32, storage.end(), [](auto b) { return b == 0; }));
}

TEST(PublicKey, SerialisesWithTypeByte) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(0xAB);
  const PublicKey key(raw);
  const auto out = key.serialize();
  EXPECT_EQ(out[0], 0x05);
  EXPECT_TRUE(std::all_of(out.begin() + 1, out.end(), [](auto b) { return b == 0xAB; }));
}

TEST(PreKeyBundle, SignatureMustBe64Bytes) {
  struct Case {
    std::size_t length;
    bool ok;
  };
  const Case cases[] = {{0, false}, {63, false}, {64, true}, {65, false}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> signature(c.length, 0);
    auto bundle = PreKeyBundle::create(1, 2, std::nullopt, 3, PublicKey{}, std::move(signature), PublicKey{});
    EXPECT_EQ(bundle.has_value(), c.ok) << "length " << c.length;
    if (!bundle) {
      EXPECT_EQ(bundle.error().detail(), "signature length");
      EXPECT_EQ(bundle.error().message(), "invalid argument");
      EXPECT_TRUE(signature.empty());  // NOLINT(bugprone-use-after-move): the buffer was released
    }
  }
}

TEST(PreKeyBundle, HoldsWhatWasPassed) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(1);
  const PublicKey spk(raw);
  raw.fill(2);
  const PublicKey ik(raw);
  raw.fill(3);
  const PublicKey otk(raw);
  auto with = PreKeyBundle::create(7, 9, OneTimePreKey{11, otk}, 13, spk, std::vector<std::uint8_t>(64, 5), ik);
  ASSERT_THAT(with, IsOk());
  EXPECT_EQ(with->registration_id(), 7u);
  EXPECT_EQ(with->device_id(), 9u);
  EXPECT_EQ(with->pre_key(), (OneTimePreKey{11, otk}));
  EXPECT_EQ(with->signed_pre_key_id(), 13u);
  EXPECT_EQ(with->signed_pre_key(), spk);
  EXPECT_EQ(with->signature(), std::vector<std::uint8_t>(64, 5));
  EXPECT_EQ(with->identity_key(), ik);
  EXPECT_TRUE(with->extension().empty());
  // A new bundle has no account key and has noted nothing about a stored primary identity.
  EXPECT_FALSE(with->account_identity_key().has_value());
  EXPECT_EQ(with->stored_primary_identity().state, StoredPrimaryIdentity::State::NotNoted);
  with->note_stored_primary_identity(std::nullopt);
  EXPECT_EQ(with->stored_primary_identity().state, StoredPrimaryIdentity::State::NotedAbsent);
  with->note_stored_primary_identity(raw);
  EXPECT_EQ(with->stored_primary_identity(), (StoredPrimaryIdentity{StoredPrimaryIdentity::State::NotedPresent, raw}));
  with->set_account_identity_key(raw);
  EXPECT_EQ(with->account_identity_key(), raw);

  auto without = PreKeyBundle::create(7, 9, std::nullopt, 13, spk, std::vector<std::uint8_t>(64, 5), ik);
  ASSERT_THAT(without, IsOk());
  EXPECT_FALSE(without->pre_key().has_value());
  EXPECT_EQ(without->identity_key(), ik);
}

TEST(PlatformInfo, DesktopDefaults) {
  const PlatformInfo p = PlatformInfo::desktop_default();
  EXPECT_EQ(p.device_kind, "Desktop");
  EXPECT_EQ(p.version, "0.1.0");
  EXPECT_TRUE(p.extra.empty());
  EXPECT_EQ(p.language, "en");
  EXPECT_EQ(p.country, "US");
  EXPECT_FALSE(p.optional_text.has_value());
  EXPECT_EQ(p.optional_number, std::optional<std::uint32_t>(0));
  EXPECT_EQ(p.platform_code, 14u);
}

TEST(SignalProtocolError, WrappedFormShowsContextAndCause) {
  const auto e = SignalProtocolError::curve(crypto::CurveError::InvalidKey).with_context("stored record");
  EXPECT_EQ(e.message(), "stored record: invalid Curve25519 key encoding");
}

}  // namespace
}  // namespace zadazi::keys
