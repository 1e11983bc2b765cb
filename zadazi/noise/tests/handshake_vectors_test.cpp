// The IK pattern against the public Noise test vectors (fixed ephemeral keys, optional prologue).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "internal/messages.h"
#include "tests/test_hex.h"
#include "zadazi/noise/handshake.h"

namespace zadazi::noise {
namespace {

using test::hex;
using test::unhex;
using Bytes = std::vector<uint8_t>;
using Vector = std::map<std::string, std::string>;

std::vector<Vector> load_vectors() {
  std::ifstream in(ZADAZI_NOISE_TEST_DATA "/noise_vectors.txt");
  std::vector<Vector> out;
  Vector cur;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    auto eq = line.find('=');
    if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

KeyPair key_of(const std::string& hex_private) {
  auto b = unhex(hex_private);
  return KeyPair::from_private(std::span<const uint8_t, 32>(b.data(), 32));
}

TEST(HandshakeVectorsTest, IkMatchesPublicVectors) {
  auto vectors = load_vectors();
  int ik = 0;
  for (auto& v : vectors) {
    if (v["handshake"] != "Noise_IK_25519_AESGCM_SHA256") continue;
    ++ik;
    SCOPED_TRACE("vector " + std::to_string(ik) + " prologue=" + v["prologue"] + " payload=" + v["msg_0_payload"]);
    auto s = key_of(v["init_static"]);
    auto rs = key_of(v["resp_static"]).public_key;
    auto e = key_of(v["gen_init_ephemeral"]);
    Bytes prologue = unhex(v["prologue"]);
    auto hs = IkHandshake::create(s, rs, unhex(v["msg_0_payload"]), prologue, e);
    auto hello = hs.write_client_hello();
    ASSERT_TRUE(hello.has_value()) << hello.error().message();
    auto decoded = noise_internal::decode_handshake(*hello);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(decoded->client_hello.has_value());
    const auto& ch = *decoded->client_hello;
    EXPECT_EQ(hex(*ch.ephemeral + *ch.encrypted_static + *ch.payload), v["msg_0_ciphertext"]);

    Bytes reply_wire = unhex(v["msg_1_ciphertext"]);
    message_schema::HandshakeMessage reply;
    reply.server_hello.emplace();
    reply.server_hello->ephemeral = std::string(reply_wire.begin(), reply_wire.begin() + 32);
    reply.server_hello->payload = std::string(reply_wire.begin() + 32, reply_wire.end());
    auto done = std::move(hs).read_server_hello(reply.encode_to_vec());
    ASSERT_TRUE(done.has_value()) << done.error().message();
    auto* complete = std::get_if<IkComplete>(&*done);
    ASSERT_NE(complete, nullptr);
    Bytes sealed;
    ASSERT_TRUE(complete->write.seal_append(0, {}, unhex(v["msg_2_payload"]), sealed).has_value());
    EXPECT_EQ(hex(sealed), v["msg_2_ciphertext"]);
    auto opened = complete->read.open(0, {}, unhex(v["msg_3_ciphertext"]));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex(*opened), v["msg_3_payload"]);
  }
  EXPECT_GE(ik, 4);
}

// XX differs from standard Noise in message 1, but its ephemeral key is the vector's.
TEST(HandshakeVectorsTest, XxFirstMessageCarriesTheFixedEphemeral) {
  int xx = 0;
  for (auto& v : load_vectors()) {
    if (v["handshake"] != "Noise_XX_25519_AESGCM_SHA256" || !v["msg_0_payload"].empty()) continue;
    ++xx;
    auto e = key_of(v["gen_init_ephemeral"]);
    auto hs = XxHandshake::create(key_of(v["init_static"]), {}, unhex(v["prologue"]), CertTrust{0}, e);
    auto decoded = noise_internal::decode_handshake(hs.write_client_hello());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(hex(*decoded->client_hello->ephemeral), v["msg_0_ciphertext"].substr(0, 64));
  }
  EXPECT_GT(xx, 0);
}

}  // namespace
}  // namespace zadazi::noise
