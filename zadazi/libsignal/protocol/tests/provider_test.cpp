// The caller-supplied crypto back-end: a provider written directly over OpenSSL gives the same bytes as
// the engine's own primitives for whole conversations, and every provider result code maps to its
// error without changing the session or sender-key record.
#include "zadazi/libsignal/protocol/provider.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine_helpers.h"
#include "helpers.h"
#include "internal/prim.h"
#include "memory_stores.h"
#include "zadazi/crypto/cipher.h"
#include "zadazi/libsignal/protocol/codec.h"
#include "zadazi/libsignal/protocol/operations.h"
#include "zadazi/libsignal/protocol/sender.h"

namespace zadazi::libsignal::protocol {
namespace {

using engine::SenderKeyRecord;
using engine::SessionRecord;
using engine::TakenSession;
using testing::Party;
using testing::run_sync;
using testing::SeededRandom;
namespace prim = prim_internal;
using C = EngineError::Code;

// HMAC-SHA256 and AES-256-CBC straight from OpenSSL, with switches that make a call answer a chosen
// code or hand back a plaintext of a chosen length, and counters of the calls made.
class OpenSslProvider final : public CryptoProvider {
 public:
  OpenSslProvider() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {}
  ~OpenSslProvider() override { EVP_MAC_free(mac_); }
  OpenSslProvider(const OpenSslProvider&) = delete;
  OpenSslProvider& operator=(const OpenSslProvider&) = delete;

  int hmac_sha256(ByteView key, std::span<const ByteView> parts, std::span<std::uint8_t, 32> out) const override {
    const int call = hmac_calls++;
    if (fail_hmac_at && call == *fail_hmac_at) return 1;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
    for (auto p : parts) ok = ok && EVP_MAC_update(ctx, p.data(), p.size()) == 1;
    std::size_t len = 0;
    ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == 32;
    EVP_MAC_CTX_free(ctx);
    return ok ? kHmacOk : 7;
  }

  int aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext, std::vector<std::uint8_t>& out) const override {
    ++encrypt_calls;
    const std::size_t before = out.size();
    out.resize(before + plaintext.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
        EVP_EncryptUpdate(ctx, out.data() + before, &n1, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + before + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return kEncryptCryptoFailed;
    out.resize(before + static_cast<std::size_t>(n1 + n2) + static_cast<std::size_t>(encrypt_extra));
    out.resize(out.size() - static_cast<std::size_t>(encrypt_short));
    return encrypt_code.value_or(kEncryptOk);
  }

  int aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext,
                         std::vector<std::uint8_t>& out) const override {
    ++decrypt_calls;
    out.resize(ciphertext.size());
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
        EVP_DecryptUpdate(ctx, out.data(), &n1, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1 &&
        EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(decrypt_len.value_or(static_cast<std::size_t>(n1 + n2)), 0xEE);
    if (decrypt_code) return *decrypt_code;
    return ok ? kDecryptOk : kDecryptBadCiphertext;
  }

  // Switches.
  std::optional<int> fail_hmac_at;  // the n-th HMAC call (from 0) fails
  std::optional<int> encrypt_code;
  std::size_t encrypt_extra = 0;  // bytes appended beyond the ciphertext
  std::size_t encrypt_short = 0;  // bytes of the ciphertext left out
  std::optional<int> decrypt_code;
  std::optional<std::size_t> decrypt_len;  // plaintext length handed back

  mutable int hmac_calls = 0;
  mutable int encrypt_calls = 0;
  mutable int decrypt_calls = 0;

 private:
  EVP_MAC* mac_;
};

std::vector<std::uint8_t> text(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

std::vector<std::uint8_t> encoded(const SessionRecord& r) {
  std::vector<std::uint8_t> out;
  engine::encode_session_record(r, std::nullopt, out);
  return out;
}

// ---- whole conversations, built-in against provider ----

// Two parties with fixed seeds; the same script run twice must give the same bytes whatever the
// back-end.
struct World {
  explicit World(const CryptoProvider* p) : provider(p) {}
  Party alice{"alice@s.whatsapp.net", 1, 11};
  Party bob{"bob@s.whatsapp.net", 2, 22};
  const CryptoProvider* provider;
  std::vector<std::vector<std::uint8_t>> transcript;  // every ciphertext and plaintext in order

  EncryptedMessage send(Party& from, Party& to, const std::string& s) {
    auto m = run_sync(message_encrypt(to.address, text(s), from.sessions, from.identities, provider));
    EXPECT_TRUE(m.has_value()) << s << ": " << m.error().message();
    if (!m) return {};
    transcript.push_back(m->bytes);
    return std::move(*m);
  }
  void receive(Party& at, Party& from, const EncryptedMessage& m, const std::string& expected) {
    auto ct = parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(m.bytes), m.kind == MessageKind::PreKey);
    ASSERT_TRUE(ct.has_value());
    auto d = run_sync(message_decrypt(*ct, from.address, at.stores(), at.rng, false, provider));
    ASSERT_TRUE(d.has_value()) << expected << ": " << d.error().message();
    EXPECT_EQ(std::string(d->plaintext.begin(), d->plaintext.end()), expected);
    transcript.push_back(d->plaintext);
  }

  void run_script() {
    auto opened =
        run_sync(process_prekey_bundle(bob.address, alice.sessions, alice.identities, bob.bundle(true), alice.rng));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // Pre-key messages, the last one opening the session on the receiving side.
    std::vector<EncryptedMessage> opening;
    for (int i = 0; i < 3; ++i) opening.push_back(send(alice, bob, "open " + std::to_string(i)));
    receive(bob, alice, opening[2], "open 2");
    receive(bob, alice, opening[0], "open 0");
    receive(bob, alice, opening[1], "open 1");
    // Ratchet turns in both directions, each batch delivered out of order with skipped keys.
    Party* sender = &bob;
    Party* receiver = &alice;
    for (int turn = 0; turn < 6; ++turn) {
      std::vector<EncryptedMessage> batch;
      for (int i = 0; i < 4; ++i)
        batch.push_back(send(*sender, *receiver, "turn " + std::to_string(turn) + "." + std::to_string(i)));
      for (int i : {3, 0, 2, 1})
        receive(*receiver, *sender, batch[i], "turn " + std::to_string(turn) + "." + std::to_string(i));
      std::swap(sender, receiver);
    }
    // A long plaintext and an empty one.
    receive(alice, bob, send(bob, alice, std::string(1000, 'x')), std::string(1000, 'x'));
    receive(bob, alice, send(alice, bob, ""), "");
    transcript.push_back(encoded(*alice.sessions.peek(bob.address)));
    transcript.push_back(encoded(*bob.sessions.peek(alice.address)));
  }
};

TEST(ProviderTest, PairwiseConversationMatchesBuiltInByteForByte) {
  OpenSslProvider provider;
  World builtin(nullptr), with(&provider);
  builtin.run_script();
  with.run_script();
  ASSERT_EQ(builtin.transcript.size(), with.transcript.size());
  for (std::size_t i = 0; i < builtin.transcript.size(); ++i)
    EXPECT_EQ(test::to_hex(builtin.transcript[i]), test::to_hex(with.transcript[i])) << "entry " << i;
  // Every back-end operation went through the provider.
  EXPECT_GT(provider.hmac_calls, 100);
  EXPECT_EQ(provider.encrypt_calls, 29);
  EXPECT_EQ(provider.decrypt_calls, 29);
}

struct GroupFixture {
  SeededRandom rng{5};
  SenderKeyRecord own;
  SenderKeyRecord member;
  GroupFixture() {
    own.states.push_back(*engine::generate_sender_key_state(42, rng));
    EXPECT_TRUE(member.process_distribution(*engine::own_distribution_message(own)).has_value());
  }
  std::vector<std::uint8_t> send(std::string_view s) { return engine::group_encrypt(own, text(s), rng)->bytes; }
};

TEST(ProviderTest, GroupDecryptMatchesBuiltIn) {
  OpenSslProvider provider;
  GroupFixture g;
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < 40; ++i) sent.push_back(g.send("group " + std::to_string(i)));
  SenderKeyRecord builtin = g.member, with = g.member;
  std::vector<std::size_t> order(sent.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 gen(3);
  std::shuffle(order.begin(), order.end(), gen);
  for (auto i : order) {
    auto a = engine::group_decrypt(builtin, sent[i], "g:s");
    auto b = engine::group_decrypt(with, sent[i], "g:s", &provider);
    ASSERT_TRUE(a.has_value() && b.has_value()) << i;
    EXPECT_EQ(*a, *b) << i;
    EXPECT_EQ(std::string(b->begin(), b->end()), "group " + std::to_string(i));
  }
  EXPECT_EQ(engine::encode_sender_key_record(builtin, std::nullopt),
            engine::encode_sender_key_record(with, std::nullopt));
  EXPECT_EQ(provider.decrypt_calls, 40);
  EXPECT_EQ(provider.hmac_calls, 80);  // one chain step of two HMACs per iteration
}

// ---- the two provider forms of the primitives ----

TEST(ProviderTest, ChainStepIsTheTwoHmacs) {
  OpenSslProvider provider;
  const Secret32 ck(test::bytes_of(32, 0x42));
  auto step = prim::provider_chain_key_step(provider, ck);
  ASSERT_TRUE(step.has_value());
  const auto builtin = prim::chain_key_step(ck);
  EXPECT_TRUE(step->seed == builtin.seed);
  EXPECT_TRUE(step->next == builtin.next);
  for (int at : {0, 1}) {
    OpenSslProvider failing;
    failing.fail_hmac_at = at;
    auto r = prim::provider_chain_key_step(failing, ck);
    ASSERT_FALSE(r.has_value()) << at;
    EXPECT_EQ(r.error().message(), "cryptographic operation failed") << at;
  }
}

TEST(ProviderTest, DecryptResultCodesAndPlaintextLengths) {
  OpenSslProvider sealer;
  const std::vector<std::uint8_t> key = test::bytes_of(32, 1), iv = test::bytes_of(16, 2);
  std::vector<std::uint8_t> ct;
  ASSERT_EQ(sealer.aes256_cbc_encrypt(key, iv, text("twenty bytes of text"), ct), CryptoProvider::kEncryptOk);
  ASSERT_EQ(ct.size(), 32u);
  struct Row {
    const char* name;
    std::size_t ct_len;
    std::optional<int> code;
    std::optional<std::size_t> out_len;
    std::optional<C> error;  // nullopt: success
    int calls;
    std::size_t key_len = 32;
  };
  const Row rows[] = {
      {"empty ciphertext", 0, {}, {}, C::InvalidFraming, 0},
      {"15 bytes", 15, {}, {}, C::InvalidFraming, 0},
      {"17 bytes", 17, {}, {}, C::InvalidFraming, 0},
      {"short key", 32, {}, {}, C::CryptoFailed, 0, 31},
      {"success", 32, {}, {}, std::nullopt, 1},
      {"255, 16 shorter", 32, 255, 16, std::nullopt, 1},
      {"255, as long", 32, 255, 32, std::nullopt, 1},
      {"255, 17 shorter", 32, 255, 15, C::CryptoFailed, 1},
      {"255, longer", 32, 255, 33, C::CryptoFailed, 1},
      {"ciphertext error 1", 32, 1, {}, C::InvalidFraming, 1},
      {"code 0", 32, 0, {}, C::CryptoFailed, 1},
      {"code 2", 32, 2, {}, C::CryptoFailed, 1},
      {"code 254", 32, 254, {}, C::CryptoFailed, 1},
      {"code -1", 32, -1, {}, C::CryptoFailed, 1},
  };
  for (const auto& row : rows) {
    OpenSslProvider p;
    p.decrypt_code = row.code;
    p.decrypt_len = row.out_len;
    std::vector<std::uint8_t> input = row.ct_len <= ct.size()
                                          ? std::vector<std::uint8_t>(ct.begin(), ct.begin() + row.ct_len)
                                          : std::vector<std::uint8_t>(row.ct_len, 0);
    auto r = prim::provider_aes256_cbc_decrypt(p, ByteView(key).first(row.key_len), iv, input);
    EXPECT_EQ(p.decrypt_calls, row.calls) << row.name;
    if (row.error) {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().code(), *row.error) << row.name;
    } else {
      ASSERT_TRUE(r.has_value()) << row.name;
      EXPECT_EQ(r->size(), row.out_len.value_or(20)) << row.name;
    }
  }
}

// The built-in back-end: every padded length comes back whole and appended after earlier bytes, and a bad
// padding is the engine's framing error.
TEST(ProviderTest, BuiltInCbcLengthsAndPadding) {
  const std::vector<std::uint8_t> key = test::bytes_of(32, 1), iv = test::bytes_of(16, 2);
  for (std::size_t plain_len : {0u, 1u, 15u, 16u, 17u, 31u, 32u}) {
    SCOPED_TRACE(plain_len);
    const std::vector<std::uint8_t> plain(plain_len, 0x5A);
    std::vector<std::uint8_t> out = {9};
    ASSERT_TRUE(prim::aes256_cbc_encrypt_append(key, iv, plain, out));
    EXPECT_EQ(out.size(), 1 + (plain_len / 16 + 1) * 16);
    auto back = prim::aes256_cbc_decrypt(key, iv, ByteView(out).subspan(1));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, plain);
  }
  // One block that decrypts to 16 bytes of `fill`, the last one `last` and, when given, byte 13 `odd`.
  auto craft = [&](std::uint8_t fill, std::uint8_t last, std::optional<std::uint8_t> odd = std::nullopt) {
    std::vector<std::uint8_t> block(16, fill);
    block[15] = last;
    if (odd) block[13] = *odd;
    std::vector<std::uint8_t> cipher;
    EXPECT_TRUE(crypto::aes256_cbc_encrypt(block, key, iv, cipher).has_value());
    cipher.resize(16);  // without the padding block the first block decrypts to `block`
    return cipher;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> cipher;
    std::optional<std::size_t> plain_len;
  } rows[] = {
      {"empty", {}, std::nullopt},
      {"15 bytes", std::vector<std::uint8_t>(15, 1), std::nullopt},
      {"17 bytes", std::vector<std::uint8_t>(17, 1), std::nullopt},
      {"last byte 0", craft(0, 0), std::nullopt},
      {"last byte 17", craft(17, 17), std::nullopt},
      {"pad bytes differ", craft(4, 4, 5), std::nullopt},
      {"last byte 1", craft(7, 1), 15},
      {"whole block of 16", craft(16, 16), 0},
  };
  for (const auto& row : rows) {
    auto r = prim::aes256_cbc_decrypt(key, iv, row.cipher);
    if (row.plain_len) {
      ASSERT_TRUE(r.has_value()) << row.name;
      EXPECT_EQ(r->size(), *row.plain_len) << row.name;
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().message(), "invalid ciphertext framing or padding") << row.name;
    }
  }
}

TEST(ProviderTest, FailedEncryptionIsWipedAndCutOff) {
  const std::vector<std::uint8_t> key = test::bytes_of(32, 1), iv = test::bytes_of(16, 2);
  for (int code : {CryptoProvider::kEncryptCryptoFailed, CryptoProvider::kEncryptAuthenticationFailed,
                   CryptoProvider::kEncryptBackendFailed}) {
    OpenSslProvider p;
    p.encrypt_code = code;
    std::vector<std::uint8_t> out;
    out.reserve(256);
    out = {0xAA, 0xBB, 0xCC};
    out.reserve(256);
    const std::uint8_t* storage = out.data();
    auto r = prim::provider_aes256_cbc_encrypt_append(p, key, iv, text("secret plaintext"), out, 32);
    ASSERT_FALSE(r.has_value()) << code;
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC})) << code;
    ASSERT_EQ(out.data(), storage);
    // The ciphertext the provider wrote past the header is gone from the buffer, not just cut off (read
    // through the storage the vector still owns).
    EXPECT_TRUE(std::all_of(storage + 3, storage + 3 + 32, [](std::uint8_t b) { return b == 0; })) << code;
  }
}

// ---- result codes through the pairwise ciphers ----

struct PairFixture {
  SeededRandom rng{77};
  test::EnginePair pair = test::engine_pair(rng);
  SessionRecord sender, receiver;
  PairFixture() {
    sender.current = pair.alice;
    sender.reservation_exempt = true;
    receiver.current = pair.bob;
  }
};

TEST(ProviderTest, EncryptResultCodes) {
  struct Row {
    const char* name;
    std::optional<int> code;
    std::size_t extra, short_by;
    std::optional<int> fail_hmac_at;
    const char* error;  // nullptr: success
  };
  const Row rows[] = {
      {"success code 3", 3, 0, 0, {}, nullptr},
      {"success code 255", 255, 0, 0, {}, nullptr},
      {"success code -5", -5, 0, 0, {}, nullptr},
      {"code 0", 0, 0, 0, {}, "cryptographic operation failed"},
      {"code 1", 1, 0, 0, {}, "authentication failed"},
      {"code 2", 2, 0, 0, {}, "cryptographic operation failed"},
      {"one byte too many", {}, 1, 0, {}, "cryptographic operation failed"},
      {"one block too few", {}, 0, 16, {}, "cryptographic operation failed"},
      {"chain step HMAC fails", {}, 0, 0, 0, "cryptographic operation failed"},
      {"second chain step HMAC fails", {}, 0, 0, 1, "cryptographic operation failed"},
      {"MAC fails", {}, 0, 0, 2, "cryptographic operation failed"},
  };
  const std::vector<std::uint8_t> plain = text("a pairwise message");
  PairFixture f;
  SessionRecord reference = f.sender;
  std::expected<std::vector<std::uint8_t>, EngineError> expected = std::unexpected(C::CryptoFailed);
  {
    TakenSession t(reference);
    expected = engine::encrypt_with_state(t, plain);
  }
  ASSERT_TRUE(expected.has_value());
  for (const auto& row : rows) {
    OpenSslProvider p;
    p.encrypt_code = row.code;
    p.encrypt_extra = row.extra;
    p.encrypt_short = row.short_by;
    p.fail_hmac_at = row.fail_hmac_at;
    SessionRecord rec = f.sender;
    const std::vector<std::uint8_t> before = encoded(rec);
    std::expected<std::vector<std::uint8_t>, EngineError> r = std::unexpected(C::CryptoFailed);
    {
      TakenSession t(rec);
      r = engine::encrypt_with_state(t, plain, &p);
    }
    if (row.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << row.name << ": " << r.error().message();
      EXPECT_EQ(*r, *expected) << row.name;
      EXPECT_EQ(encoded(rec), encoded(reference)) << row.name;
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().message(), row.error) << row.name;
      EXPECT_EQ(encoded(rec), before) << row.name;
    }
  }
}

TEST(ProviderTest, FailingHmacLeavesTheRecordUnchanged) {
  PairFixture f;
  // Counter 3 of a fresh chain: four chain steps (eight HMACs, calls 0 to 7), then the MAC (call 8).
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 4; ++i) out = *test::seal(f.sender, text("m" + std::to_string(i)));
  const std::vector<std::uint8_t> inner(test::inner_of(out).begin(), test::inner_of(out).end());
  const std::vector<std::uint8_t> before = encoded(f.receiver);
  for (int at : {0, 1, 5, 7, 8}) {
    OpenSslProvider p;
    p.fail_hmac_at = at;
    SessionRecord rec = f.receiver;
    auto r = engine::decrypt_with_record(rec, inner, {}, f.rng, &p);
    ASSERT_FALSE(r.has_value()) << at;
    EXPECT_EQ(r.error().message(), "cryptographic operation failed") << at;
    EXPECT_EQ(encoded(rec), before) << at;
    EXPECT_EQ(p.decrypt_calls, 0) << at;
  }
  OpenSslProvider p;
  SessionRecord rec = f.receiver;
  auto r = engine::decrypt_with_record(rec, inner, {}, f.rng, &p);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(r->begin(), r->end()), "m3");
  EXPECT_EQ(p.hmac_calls, 9);
  EXPECT_EQ(rec.current->receiver_chains.back().stored_count(), 3u);
}

TEST(ProviderTest, PairwiseDecryptResultCodes) {
  struct Row {
    const char* name;
    std::optional<int> code;
    std::optional<std::size_t> out_len;
    const char* error;
  };
  const Row rows[] = {
      {"ciphertext error", 1, {}, "invalid ciphertext framing or padding"},
      {"code 0", 0, {}, "cryptographic operation failed"},
      {"code 2", 2, {}, "cryptographic operation failed"},
      {"255 with a plaintext longer than the ciphertext", 255, 33, "cryptographic operation failed"},
      {"255 with a plaintext 17 bytes short", 255, 15, "cryptographic operation failed"},
      {"success", {}, {}, nullptr},
  };
  PairFixture f;
  const std::vector<std::uint8_t> out = *test::seal(f.sender, text("exactly twenty bytes"));  // 32-byte ciphertext
  const std::vector<std::uint8_t> inner(test::inner_of(out).begin(), test::inner_of(out).end());
  const std::vector<std::uint8_t> before = encoded(f.receiver);
  for (const auto& row : rows) {
    OpenSslProvider p;
    p.decrypt_code = row.code;
    p.decrypt_len = row.out_len;
    SessionRecord rec = f.receiver;
    auto r = engine::decrypt_with_record(rec, inner, {}, f.rng, &p);
    EXPECT_EQ(p.decrypt_calls, 1) << row.name;
    if (row.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << row.name << ": " << r.error().message();
      EXPECT_EQ(std::string(r->begin(), r->end()), "exactly twenty bytes");
      EXPECT_NE(encoded(rec), before);
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().message(), row.error) << row.name;
      EXPECT_EQ(encoded(rec), before) << row.name;
    }
  }
}

TEST(ProviderTest, OperationsReportProviderFailures) {
  // Encryption keeps the engine's text; decryption converts it to the protocol's.
  Party alice("alice@s.whatsapp.net", 1, 11), bob("bob@s.whatsapp.net", 2, 22);
  ASSERT_TRUE(
      run_sync(process_prekey_bundle(bob.address, alice.sessions, alice.identities, bob.bundle(true), alice.rng))
          .has_value());
  OpenSslProvider refusing;
  refusing.encrypt_code = CryptoProvider::kEncryptAuthenticationFailed;
  const std::vector<std::uint8_t> alice_before = encoded(*alice.sessions.peek(bob.address));
  auto refused = run_sync(message_encrypt(bob.address, text("hi"), alice.sessions, alice.identities, &refusing));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "authentication failed");
  auto device = run_sync(
      encrypt_for_device("bob@s.whatsapp.net", bob.address, text("hi"), alice.sessions, alice.identities, &refusing));
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().message(), "failed to encrypt for bob@s.whatsapp.net: authentication failed");
  EXPECT_EQ(encoded(*alice.sessions.peek(bob.address)), alice_before);

  OpenSslProvider good;
  auto sent = run_sync(
      encrypt_for_device("bob@s.whatsapp.net", bob.address, text("hi"), alice.sessions, alice.identities, &good));
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(sent->enc_type, "pkmsg");
  auto ct = parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(sent->bytes), true);
  ASSERT_TRUE(ct.has_value());
  OpenSslProvider failing;
  failing.fail_hmac_at = 0;
  auto d = run_sync(message_decrypt(*ct, alice.address, bob.stores(), bob.rng, false, &failing));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "cryptographic backend failed");
  EXPECT_FALSE(bob.sessions.has_record(alice.address));  // the new session was not kept
  EXPECT_TRUE(bob.sessions.consumed_pre_keys.empty());
  auto ok = run_sync(message_decrypt(*ct, alice.address, bob.stores(), bob.rng, false, &good));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->plaintext, text("hi"));
}

TEST(ProviderTest, BurnThroughTheProvider) {
  PairFixture f;
  SessionRecord builtin = f.sender, with = f.sender;
  builtin.reservation_ceiling = with.reservation_ceiling = 40;
  OpenSslProvider p;
  ASSERT_TRUE(engine::burn_reserved_counters(builtin).has_value());
  ASSERT_TRUE(engine::burn_reserved_counters(with, p).has_value());
  EXPECT_EQ(p.hmac_calls, 40);
  EXPECT_EQ(with.current->sending_chain->index, 40u);
  EXPECT_EQ(encoded(with), encoded(builtin));

  SessionRecord failed = f.sender;
  failed.reservation_ceiling = 40;
  const std::vector<std::uint8_t> before = encoded(failed);
  OpenSslProvider failing;
  failing.fail_hmac_at = 39;
  auto r = engine::burn_reserved_counters(failed, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cryptographic operation failed");
  EXPECT_EQ(encoded(failed), before);

  SessionRecord far = f.sender;
  far.reservation_ceiling = 2001;
  OpenSslProvider unused;
  auto refused = engine::burn_reserved_counters(far, unused);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid encoding: reservation burn exceeds limit");
  EXPECT_EQ(unused.hmac_calls, 0);
}

// ---- result codes through the group cipher ----

TEST(ProviderTest, GroupDecryptResultCodes) {
  struct Row {
    const char* name;
    std::optional<int> code;
    std::optional<std::size_t> out_len;
    std::optional<int> fail_hmac_at;
    const char* error;
  };
  // The message is at iteration 2: three chain steps (HMAC calls 0 to 5), then a 32-byte ciphertext.
  const Row rows[] = {
      {"ciphertext error", 1, {}, {}, "invalid SenderKey: invalid ciphertext padding"},
      {"code 0", 0, {}, {}, "cryptographic backend failed"},
      {"code 2", 2, {}, {}, "cryptographic backend failed"},
      {"code 254", 254, {}, {}, "cryptographic backend failed"},
      {"255 with a plaintext longer than the ciphertext", 255, 33, {}, "cryptographic backend failed"},
      {"255 with a plaintext 17 bytes short", 255, 15, {}, "cryptographic backend failed"},
      {"skipped step HMAC fails", {}, {}, 2, "cryptographic backend failed"},
      {"last step HMAC fails", {}, {}, 5, "cryptographic backend failed"},
      {"255 with a plaintext 16 bytes short", 255, 16, {}, nullptr},
      {"success", {}, {}, {}, nullptr},
  };
  GroupFixture g;
  (void)g.send("zero");
  (void)g.send("one");
  const std::vector<std::uint8_t> msg = g.send("twenty bytes, again.");
  const std::vector<std::uint8_t> before = engine::encode_sender_key_record(g.member, std::nullopt);
  for (const auto& row : rows) {
    OpenSslProvider p;
    p.decrypt_code = row.code;
    p.decrypt_len = row.out_len;
    p.fail_hmac_at = row.fail_hmac_at;
    SenderKeyRecord rec = g.member;
    auto r = engine::group_decrypt(rec, msg, "g:s", &p);
    if (row.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << row.name << ": " << r.error().message();
      EXPECT_EQ(r->size(), row.out_len.value_or(20)) << row.name;
      EXPECT_EQ(rec.states[0].iteration, 3u) << row.name;
    } else {
      ASSERT_FALSE(r.has_value()) << row.name;
      EXPECT_EQ(r.error().message(), row.error) << row.name;
      EXPECT_EQ(engine::encode_sender_key_record(rec, std::nullopt), before) << row.name;
    }
  }
}

TEST(ProviderTest, GroupFramingIsRefusedWithoutCallingTheProvider) {
  GroupFixture g;
  auto& s = g.own.states[0];
  for (std::size_t len : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
    std::vector<std::uint8_t> msg = SenderKeyMessage::write_header(s.chain_id, 0, len);
    msg.insert(msg.end(), len, 0x11);
    auto sig = prim::xeddsa_sign(*s.signing_private, msg, g.rng);
    msg.insert(msg.end(), sig->begin(), sig->end());
    OpenSslProvider p;
    SenderKeyRecord rec = g.member;
    auto r = engine::group_decrypt(rec, msg, "g:s", &p);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().message(), "invalid SenderKey: invalid ciphertext padding") << len;
    EXPECT_EQ(p.decrypt_calls, 0) << len;
  }
}

}  // namespace
}  // namespace zadazi::libsignal::protocol
