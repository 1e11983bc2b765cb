#include "zadazi/crypto/cipher.h"

#include <gtest/gtest.h>
#include <velmora_test/expected_matchers.h>

#include <random>
#include <string>
#include <vector>

#include "tests/hex.h"

namespace zadazi::crypto {
namespace {

using test_hex::bytes_of;
using test_hex::from_hex;
using test_hex::to_hex;
using velmora_test::ErrorIs;
using velmora_test::IsOk;

const std::vector<std::uint8_t> kNistKey = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::vector<std::uint8_t> kNistPlain = from_hex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
    "ad2b417be66c3710");

TEST(Aes256Cbc, Sp80038aVectorThenPaddingBlock) {
  const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
  std::vector<std::uint8_t> out = {0xAA, 0xBB};  // earlier bytes stay in front
  ASSERT_THAT(aes256_cbc_encrypt(kNistPlain, kNistKey, iv, out), IsOk());
  ASSERT_EQ(out.size(), 2u + 64 + 16);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[1], 0xBB);
  EXPECT_EQ(to_hex(std::span(out).subspan(2, 64)),
            "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2"
            "c39be9fcda6c19078c6a9d1b");
  std::vector<std::uint8_t> back = {0x01};
  ASSERT_THAT(aes256_cbc_decrypt(std::span(out).subspan(2), kNistKey, iv, back), IsOk());
  EXPECT_EQ(back.size(), 65u);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 1, back.end()), kNistPlain);
}

TEST(Aes256Cbc, PaddedLengths) {
  const auto iv = std::vector<std::uint8_t>(16, 3);
  const struct {
    std::size_t plain, cipher;
  } rows[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.plain);
    std::vector<std::uint8_t> plain(row.plain, 0x5A), out;
    ASSERT_THAT(aes256_cbc_encrypt(plain, kNistKey, iv, out), IsOk());
    EXPECT_EQ(out.size(), row.cipher);
    std::vector<std::uint8_t> back;
    ASSERT_THAT(aes256_cbc_decrypt(out, kNistKey, iv, back), IsOk());
    EXPECT_EQ(back, plain);
    std::vector<std::uint8_t> appended = {9};
    ASSERT_THAT(aes256_cbc_encrypt(plain, kNistKey, iv, appended), IsOk());
    EXPECT_EQ(std::vector<std::uint8_t>(appended.begin() + 1, appended.end()), out);
  }
}

// Encrypts a raw final block so that the decrypted padding bytes are exactly `last_block`.
std::vector<std::uint8_t> craft(const std::vector<std::uint8_t>& iv, const std::vector<std::uint8_t>& last_block) {
  std::vector<std::uint8_t> cipher;
  EXPECT_THAT(aes256_cbc_encrypt(last_block, kNistKey, iv, cipher), IsOk());
  cipher.resize(16);  // drop the padding block: the first block decrypts to last_block
  return cipher;
}

TEST(Aes256Cbc, PaddingAndLengthErrors) {
  const auto iv = std::vector<std::uint8_t>(16, 0);
  auto block = [](std::uint8_t fill, std::uint8_t last) {
    std::vector<std::uint8_t> b(16, fill);
    b[15] = last;
    return b;
  };
  std::vector<std::uint8_t> mixed(16, 4);
  mixed[13] = 5;
  const struct {
    const char* name;
    std::vector<std::uint8_t> cipher;
    bool ok;
    std::size_t plain_len;
  } rows[] = {
      {"empty", {}, false, 0},
      {"15 bytes", std::vector<std::uint8_t>(15, 1), false, 0},
      {"17 bytes", std::vector<std::uint8_t>(17, 1), false, 0},
      {"last byte 0", craft(iv, block(0, 0)), false, 0},
      {"last byte 17", craft(iv, block(17, 17)), false, 0},
      {"pad bytes differ", craft(iv, mixed), false, 0},
      {"last byte 1", craft(iv, block(7, 1)), true, 15},
      {"whole block of 16", craft(iv, block(16, 16)), true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> out = {1, 2, 3};
    auto result = aes256_cbc_decrypt(row.cipher, kNistKey, iv, out);
    if (row.ok) {
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ(out.size(), 3 + row.plain_len);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "invalid ciphertext: invalid PKCS#7 padding");
      EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
    }
  }
}

TEST(Aes256Cbc, KeyAndIvLengths) {
  const auto iv = std::vector<std::uint8_t>(16, 0);
  const auto key24 = std::vector<std::uint8_t>(24, 0), iv12 = std::vector<std::uint8_t>(12, 0);
  std::vector<std::uint8_t> out = {7};
  auto enc = aes256_cbc_encrypt(bytes_of("x"), key24, iv, out);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().message(), "invalid key or IV");
  auto enc_iv = aes256_cbc_encrypt(bytes_of("x"), kNistKey, iv12, out);
  ASSERT_FALSE(enc_iv.has_value());
  EXPECT_EQ(enc_iv.error().kind, CipherInitError::Kind::BadKeyOrIv);
  auto dec = aes256_cbc_decrypt(std::vector<std::uint8_t>(16, 0), kNistKey, iv12, out);
  ASSERT_FALSE(dec.has_value());
  EXPECT_EQ(dec.error().message(), "invalid key or IV");
  EXPECT_EQ(out, std::vector<std::uint8_t>{7});
}

struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plain;
  const char* cipher;
  const char* tag;
};

// The AES-256 cases of the GCM specification's test vectors (96-bit nonces).
const GcmVector kGcmVectors[] = {
    {"case 13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256Gcm, SpecificationVectors) {
  for (const GcmVector& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    const auto key = from_hex(v.key), nonce = from_hex(v.nonce), aad = from_hex(v.aad), plain = from_hex(v.plain);
    std::vector<std::uint8_t> out = {0xEE};
    ASSERT_THAT(aes256_gcm_encrypt(key, nonce, aad, plain, out), IsOk());
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(to_hex(std::span(out).subspan(1)), std::string(v.cipher) + v.tag);
    std::vector<std::uint8_t> back = {0xDD};
    ASSERT_THAT(aes256_gcm_decrypt(key, nonce, aad, std::span(out).subspan(1), back), IsOk());
    EXPECT_EQ(to_hex(std::span(back).subspan(1)), v.plain);
    EXPECT_EQ(back[0], 0xDD);
  }
}

TEST(Aes256Gcm, AnyFlippedBitFailsAndKeepsTheVector) {
  const auto key = from_hex(kGcmVectors[3].key), nonce = from_hex(kGcmVectors[3].nonce);
  const auto aad = from_hex(kGcmVectors[3].aad), plain = from_hex(kGcmVectors[3].plain);
  std::vector<std::uint8_t> sealed;
  ASSERT_THAT(aes256_gcm_encrypt(key, nonce, aad, plain, sealed), IsOk());
  for (std::size_t bit = 0; bit < sealed.size() * 8; bit += 13) {
    SCOPED_TRACE(bit);
    auto tampered = sealed;
    tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    std::vector<std::uint8_t> out = {1, 2};
    EXPECT_THAT(aes256_gcm_decrypt(key, nonce, aad, tampered, out), ErrorIs(CryptoError::AuthFailed));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2}));
  }
  auto bad_aad = aad;
  bad_aad[0] ^= 1;
  std::vector<std::uint8_t> out;
  EXPECT_THAT(aes256_gcm_decrypt(key, nonce, bad_aad, sealed, out), ErrorIs(CryptoError::AuthFailed));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(message(CryptoError::AuthFailed), "authentication failed");
}

TEST(Aes256Gcm, InputChecks) {
  const std::vector<std::uint8_t> key(32, 1), key16(16, 1), nonce(12, 2), nonce11(11, 2), nonce13(13, 2);
  std::vector<std::uint8_t> out = {5};
  EXPECT_THAT(aes256_gcm_encrypt(key, nonce11, {}, bytes_of("p"), out), ErrorIs(CryptoError::BadInput));
  EXPECT_THAT(aes256_gcm_encrypt(key, nonce13, {}, bytes_of("p"), out), ErrorIs(CryptoError::BadInput));
  EXPECT_THAT(aes256_gcm_encrypt(key16, nonce, {}, bytes_of("p"), out), ErrorIs(CryptoError::BadInput));
  EXPECT_THAT(aes256_gcm_decrypt(key, nonce, {}, std::vector<std::uint8_t>(15, 0), out),
              ErrorIs(CryptoError::BadInput));
  EXPECT_THAT(aes256_gcm_decrypt(key, nonce11, {}, std::vector<std::uint8_t>(16, 0), out),
              ErrorIs(CryptoError::BadInput));
  EXPECT_EQ(out, std::vector<std::uint8_t>{5});
  EXPECT_EQ(message(CryptoError::BadInput), "invalid cryptographic input");
  // Exactly a tag: an empty plaintext.
  std::vector<std::uint8_t> sealed;
  ASSERT_THAT(aes256_gcm_encrypt(key, nonce, bytes_of("ad"), {}, sealed), IsOk());
  ASSERT_EQ(sealed.size(), 16u);
  ASSERT_THAT(aes256_gcm_decrypt(key, nonce, bytes_of("ad"), sealed, out), IsOk());
  EXPECT_EQ(out, std::vector<std::uint8_t>{5});
}

TEST(Aes256Gcm, CipherObjectOverVectorTails) {
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  std::array<std::uint8_t, 12> nonce{};
  nonce[11] = 1;
  GcmCipher cipher(key);
  std::mt19937 rng(3);
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 100u, 4096u}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> plain(len);
    for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> vec = {0xA0, 0xA1, 0xA2};
    vec.insert(vec.end(), plain.begin(), plain.end());
    VecTail tail(vec, 3);
    ASSERT_THAT(cipher.encrypt_in_place(nonce, bytes_of("hdr"), tail), IsOk());
    ASSERT_EQ(vec.size(), 3 + len + 16);
    std::vector<std::uint8_t> one_shot;
    ASSERT_THAT(aes256_gcm_encrypt(key, nonce, bytes_of("hdr"), plain, one_shot), IsOk());
    EXPECT_EQ(std::vector<std::uint8_t>(vec.begin() + 3, vec.end()), one_shot);
    // A wrong tag leaves the buffer exactly as it was.
    auto before = vec;
    vec.back() ^= 0x80;
    before.back() ^= 0x80;
    VecTail bad(vec, 3);
    EXPECT_THAT(cipher.decrypt_in_place(nonce, bytes_of("hdr"), bad), ErrorIs(CryptoError::AuthFailed));
    EXPECT_EQ(vec, before);
    vec.back() ^= 0x80;
    VecTail good(vec, 3);
    ASSERT_THAT(cipher.decrypt_in_place(nonce, bytes_of("hdr"), good), IsOk());
    EXPECT_EQ(std::vector<std::uint8_t>(vec.begin() + 3, vec.end()), plain);
    EXPECT_EQ(vec[0], 0xA0);
    // The whole-vector buffer form.
    std::vector<std::uint8_t> whole = plain;
    VecBuffer buffer(whole);
    ASSERT_THAT(cipher.encrypt_in_place(nonce, {}, buffer), IsOk());
    ASSERT_THAT(cipher.decrypt_in_place(nonce, {}, buffer), IsOk());
    EXPECT_EQ(whole, plain);
  }
  std::vector<std::uint8_t> short_vec(15);
  VecBuffer short_buffer(short_vec);
  EXPECT_THAT(cipher.decrypt_in_place(nonce, {}, short_buffer), ErrorIs(CryptoError::BadInput));
}

TEST(Aes256Ctr, Sp80038aVector) {
  auto data = kNistPlain;
  const auto counter = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  ASSERT_THAT(aes256_ctr_apply(kNistKey, counter, data), IsOk());
  EXPECT_EQ(to_hex(data),
            "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c52b0930daa23de94ce87017ba2d84988ddfc9c58d"
            "b67aada613c2dd08457941a6");
  ASSERT_THAT(aes256_ctr_apply(kNistKey, counter, data), IsOk());
  EXPECT_EQ(data, kNistPlain);
  EXPECT_THAT(aes256_ctr_apply(kNistKey, std::vector<std::uint8_t>(12, 0), data), ErrorIs(CryptoError::BadInput));
}

TEST(CipherError, Messages) {
  EXPECT_EQ(CipherError::provider_failed(CryptoError::AuthFailed).message(), "provider failure: authentication failed");
  EXPECT_EQ(CipherInitError::provider_failed(CryptoError::BadInput).message(),
            "cryptographic provider failed: invalid cryptographic input");
  EXPECT_EQ(CipherError::bad_ciphertext("x").debug_string(), "BadCiphertext(\"x\")");
}

TEST(PrimitiveErrorTest, TextsAndDebugForms) {
  CipherInitError unknown{CipherInitError::Kind::UnknownAlgorithm, "MAC", "HmacMd5"};
  EXPECT_EQ(unknown.message(), "unknown MAC algorithm: HmacMd5");
  EXPECT_EQ(unknown.debug_string(), "UnknownAlgorithm(\"MAC\", \"HmacMd5\")");
  EXPECT_EQ((CipherInitError{CipherInitError::Kind::BadKeyOrIv, "", "", CryptoError::BadInput}.message()),
            "invalid key or IV");
  CipherInitError provider{CipherInitError::Kind::Provider, "", "", CryptoError::AuthFailed};
  EXPECT_EQ(provider.message(), "cryptographic provider failed: authentication failed");
  EXPECT_EQ(provider.debug_string(), "Provider(AuthFailed)");
  EXPECT_EQ((CipherError{CipherError::Kind::BadKeyOrIv, "", CryptoError::BadInput}.message()), "invalid key or IV");
  CipherError bad{CipherError::Kind::BadCiphertext, "bad padding"};
  EXPECT_EQ(bad.message(), "invalid ciphertext: bad padding");
  CipherError prov{CipherError::Kind::Provider, "", CryptoError::BackendFailed};
  EXPECT_EQ(prov.message(), "provider failure: cryptographic backend failed");
  EXPECT_EQ(debug_string(CurveError::InvalidKey), "InvalidKey");
  EXPECT_EQ(debug_string(CryptoError::BadInput), "BadInput");
  EXPECT_EQ(message(CurveError::NoKeyTypeIdentifier), "missing public key type identifier");
}

}  // namespace
}  // namespace zadazi::crypto
