// The client's handshake states against the independent test responder: XX, IK, IK falling back to
// XXfallback, transport keys that agree, and every failure path with its exact text.
#include "zadazi/noise/handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "velmora_test/noise/responder.h"
#include "velmora_test/noise/skip_signatures.h"

namespace zadazi::noise {
namespace {

namespace t = velmora_test::noise;
using Bytes = std::vector<uint8_t>;

const Bytes kPrologue{0x57, 0x41, 0x06, 0x03};
constexpr uint32_t kRootSerial = 3;

struct World {
  t::KeyPair root = t::KeyPair::from_seed(1);
  t::KeyPair intermediate = t::KeyPair::from_seed(2);
  t::KeyPair server = t::KeyPair::from_seed(3);
  t::KeyPair client = t::KeyPair::from_seed(4);

  KeyPair client_keys() const { return KeyPair::from_private(client.private_key); }
  CertTrust trust(uint64_t now = 1500) const {
    CertTrust tr(now);
    tr.root_key = root.public_key;
    tr.root_serial = kRootSerial;
    return tr;
  }
  t::ChainPlan plan() const { return t::valid_chain(intermediate, server.public_key, kRootSerial); }
  Bytes chain(const t::ChainPlan& s) const { return t::encode_chain(s, root, intermediate); }
  Bytes chain() const { return chain(plan()); }
};

// The transport keys of both sides agree in both directions.
void expect_transport_agrees(HandshakeOutcome& out, const t::Responder& r) {
  auto [c2s, s2c] = r.transport_keys();
  Bytes sealed;
  ASSERT_TRUE(out.write.seal_append(0, {}, Bytes{'h', 'i'}, sealed).has_value());
  auto opened = t::gcm_open(c2s, 0, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, (Bytes{'h', 'i'}));
  auto back = out.read.open(0, {}, t::gcm_seal(s2c, 0, Bytes{'o', 'k'}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (Bytes{'o', 'k'}));
}

TEST(HandshakeTest, FullHandshakeVerifiesTheChain) {
  World w;
  auto hs = XxHandshake::create(w.client_keys(), {9, 8, 7}, kPrologue, w.trust());
  t::Responder server(w.server, kPrologue);
  auto hello = hs.write_client_hello();
  auto finish = hs.read_server_hello(server.xx_reply(hello, w.chain()));
  ASSERT_TRUE(finish.has_value()) << finish.error().message();
  ASSERT_TRUE(server.read_client_finish(*finish));
  EXPECT_EQ(server.client_static(), w.client.public_key);
  EXPECT_EQ(server.client_payload(), (Bytes{9, 8, 7}));
  auto out = std::move(hs).finish();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->server_cert.has_value());
  EXPECT_EQ(out->server_cert->leaf_key, w.server.public_key);
  EXPECT_EQ(out->server_cert->intermediate_key, w.intermediate.public_key);
  EXPECT_EQ(out->server_cert->leaf_not_before, 1000u);
  EXPECT_EQ(out->server_cert->intermediate_not_after, 2000u);
  EXPECT_TRUE(cert_valid_at(*out->server_cert, 1999));
  EXPECT_FALSE(cert_valid_at(*out->server_cert, 2000));
  expect_transport_agrees(*out, server);
}

TEST(HandshakeTest, FirstMessageMixesOnlyTheEphemeral) {
  World w;
  auto e = KeyPair::from_private(t::KeyPair::from_seed(5).private_key);
  auto hs = XxHandshake::create(w.client_keys(), {}, kPrologue, w.trust(), e);
  (void)hs.write_client_hello();
  auto sha = [](const Bytes& d) {
    Hash h{};
    unsigned n = 0;
    EVP_Digest(d.data(), d.size(), h.data(), &n, EVP_sha256(), nullptr);
    return h;
  };
  Bytes v(std::begin(kXxProtocol), std::end(kXxProtocol) - 1);
  v.resize(32, 0);
  v.insert(v.end(), kPrologue.begin(), kPrologue.end());
  Hash h1 = sha(v);
  Bytes m(h1.begin(), h1.end());
  m.insert(m.end(), e.public_key.begin(), e.public_key.end());
  EXPECT_EQ(hs.state().h(), sha(m));
}

TEST(HandshakeTest, ResumedHandshake) {
  World w;
  auto hs = IkHandshake::create(w.client_keys(), w.server.public_key, {5, 5}, kPrologue);
  t::Responder server(w.server, kPrologue);
  auto hello = hs.write_client_hello();
  ASSERT_TRUE(hello.has_value());
  auto reply = server.ik_accept(*hello);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(server.client_payload(), (Bytes{5, 5}));
  auto done = std::move(hs).read_server_hello(*reply);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  auto* complete = std::get_if<IkComplete>(&*done);
  ASSERT_NE(complete, nullptr);
  HandshakeOutcome out{std::nullopt, std::move(complete->write), std::move(complete->read)};
  expect_transport_agrees(out, server);
}

TEST(HandshakeTest, RefusedResumptionFallsBack) {
  World w;
  t::KeyPair stale = t::KeyPair::from_seed(6);  // the key the client cached is no longer the server's
  auto hs = IkHandshake::create(w.client_keys(), stale.public_key, {4, 2}, kPrologue);
  t::Responder server(w.server, kPrologue);
  auto hello = hs.write_client_hello();
  ASSERT_TRUE(hello.has_value());
  auto r = std::move(hs).read_server_hello(server.ik_refuse(*hello, w.chain()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto* fb = std::get_if<IkFallback>(&*r);
  ASSERT_NE(fb, nullptr);
  auto xx = XxFallbackHandshake::create(std::move(*fb), kPrologue, w.trust());
  auto finish = xx.read_server_hello();
  ASSERT_TRUE(finish.has_value()) << finish.error().message();
  ASSERT_TRUE(server.read_client_finish(*finish));
  EXPECT_EQ(server.client_payload(), (Bytes{4, 2}));
  auto out = std::move(xx).finish();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->server_cert.has_value());
  expect_transport_agrees(*out, server);
}

TEST(HandshakeTest, EmptyPresentStaticStillFallsBack) {
  World w;
  auto hs = IkHandshake::create(w.client_keys(), w.server.public_key, {}, kPrologue);
  ASSERT_TRUE(hs.write_client_hello().has_value());
  Bytes eph(32, 9);
  Bytes reply{0x1a, 0x24, 0x0a, 0x20};
  reply.insert(reply.end(), eph.begin(), eph.end());
  reply.insert(reply.end(), {0x12, 0x00});
  auto r = std::move(hs).read_server_hello(reply);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<IkFallback>(*r));
}

TEST(HandshakeTest, ResumedReplyErrorsAreNotWrapped) {
  World w;
  struct Case {
    Bytes reply;
    std::string error;
  } cases[] = {
      {{0x12, 0x00}, "Handshake response is missing required parts"},
      {{0x1a, 0x03, 0x0a, 0x01, 0x00}, "Unexpected data length: expected 32, got 1 for server ephemeral key"},
      {{0x1a, 0x05, 0x0a}, "Protobuf decoding error: truncated field"},
  };
  for (const auto& c : cases) {
    auto hs = IkHandshake::create(w.client_keys(), w.server.public_key, {}, kPrologue);
    ASSERT_TRUE(hs.write_client_hello().has_value());
    auto r = std::move(hs).read_server_hello(c.reply);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(HandshakeTest, ServerHelloFailures) {
  World w;
  const std::string parse = "Server certificate verification failed: Error parsing server hello: ";
  auto faults = [](auto f) {
    t::ServerHelloFaults x;
    f(x);
    return x;
  };
  struct Case {
    const char* name;
    t::ServerHelloFaults faults;
    std::string error;
  } cases[] = {
      {"no payload", faults([](auto& f) { f.omit_payload = true; }),
       parse + "Handshake response is missing required parts"},
      {"no static", faults([](auto& f) { f.omit_static = true; }),
       parse + "Handshake response is missing required parts"},
      {"no server hello", faults([](auto& f) { f.omit_server_hello = true; }),
       parse + "Handshake response is missing required parts"},
      {"31-byte ephemeral", faults([](auto& f) { f.ephemeral_length = 31; }),
       parse + "Unexpected data length: expected 32, got 31 for server ephemeral key"},
      {"truncated", faults([](auto& f) {
         f.raw = {0x1a, 0x40, 0x0a};
       }),
       parse + "Protobuf decoding error: truncated field"},
      {"wrong wire type", faults([](auto& f) {
         f.raw = {0x18, 0x01};
       }),
       parse + "Protobuf decoding error: invalid wire type 0 for field 3"},
      {"tampered static", faults([](auto& f) { f.tamper_static = true; }),
       "Noise protocol error: AES-GCM decryption failed"},
      {"31-byte static key", faults([](auto& f) { f.static_plaintext = Bytes(31, 1); }), "Invalid key length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hs = XxHandshake::create(w.client_keys(), {}, kPrologue, w.trust());
    t::Responder server(w.server, kPrologue);
    auto r = hs.read_server_hello(server.xx_reply(hs.write_client_hello(), w.chain(), c.faults));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto unused = XxHandshake::create(w.client_keys(), {}, kPrologue, w.trust());
  auto f = std::move(unused).finish();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "Handshake response is missing required parts");
}

TEST(HandshakeTest, CertificateFailuresAreWrappedTwice) {
  World w;
  auto plan = w.plan();
  plan.intermediate.reset();
  plan.leaf.reset();
  auto hs = XxHandshake::create(w.client_keys(), {}, kPrologue, w.trust());
  t::Responder server(w.server, kPrologue);
  auto r = hs.read_server_hello(server.xx_reply(hs.write_client_hello(), w.chain(plan)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Server certificate verification failed: Error verifying server cert: Server certificate verification "
            "failed: Missing intermediate cert");
}

TEST(CertChainTest, EveryCheckInOrder) {
  World w;
  using Edit = void (*)(t::ChainPlan&, const World&);
  struct Case {
    const char* name;
    Edit edit;
    uint64_t now;
    std::string error;  // empty: verifies
  } cases[] = {
      {"valid", [](t::ChainPlan&, const World&) {}, 1500, ""},
      {"no certificates", [](t::ChainPlan& s, const World&) { s.intermediate.reset(), s.leaf.reset(); }, 1500,
       "Missing intermediate cert"},
      {"no leaf", [](t::ChainPlan& s, const World&) { s.leaf.reset(); }, 1500, "Missing leaf cert"},
      {"no intermediate details", [](t::ChainPlan& s, const World&) { s.omit_intermediate_details = true; }, 1500,
       "Missing intermediate details"},
      {"issuer serial absent", [](t::ChainPlan& s, const World&) { s.intermediate->issuer_serial.reset(); }, 1500,
       "Unexpected intermediate issuer serial: got 0, expected 3"},
      {"issuer serial wrong", [](t::ChainPlan& s, const World&) { s.intermediate->issuer_serial = 9; }, 1500,
       "Unexpected intermediate issuer serial: got 9, expected 3"},
      {"intermediate key empty", [](t::ChainPlan& s, const World&) { s.intermediate->key = Bytes(); }, 1500,
       "Intermediate details missing key"},
      {"intermediate key 31 bytes", [](t::ChainPlan& s, const World&) { s.intermediate->key = Bytes(31, 1); }, 1500,
       "Intermediate details key is not 32 bytes"},
      {"intermediate unsigned", [](t::ChainPlan& s, const World&) { s.sign_intermediate = false; }, 1500,
       "Missing intermediate signature"},
      {"63-byte signature", [](t::ChainPlan& s, const World&) { s.intermediate_signature_length = 63; }, 1500,
       "intermediate signature failed XEdDSA verify"},
      {"65-byte signature", [](t::ChainPlan& s, const World&) { s.intermediate_signature_length = 65; }, 1500,
       "intermediate signature failed XEdDSA verify"},
      {"intermediate expired", [](t::ChainPlan&, const World&) {}, 2000,
       "Intermediate cert is outside its validity period"},
      {"intermediate not yet valid", [](t::ChainPlan&, const World&) {}, 999,
       "Intermediate cert is outside its validity period"},
      {"no leaf details", [](t::ChainPlan& s, const World&) { s.omit_leaf_details = true; }, 1500,
       "Missing leaf details"},
      {"leaf issuer absent", [](t::ChainPlan& s, const World&) { s.leaf->issuer_serial.reset(); }, 1500,
       "Leaf issuer serial mismatch: got None, expected Some(7)"},
      {"intermediate serial absent", [](t::ChainPlan& s, const World&) { s.intermediate->serial.reset(); }, 1500,
       "Leaf issuer serial mismatch: got Some(7), expected None"},
      {"both serials absent",
       [](t::ChainPlan& s, const World&) { s.intermediate->serial.reset(), s.leaf->issuer_serial.reset(); }, 1500, ""},
      {"leaf key differs in its last byte", [](t::ChainPlan& s, const World&) { s.leaf->key->back() ^= 1; }, 1500,
       "Cert key does not match decrypted static key"},
      {"leaf key missing", [](t::ChainPlan& s, const World&) { s.leaf->key.reset(); }, 1500,
       "Cert key does not match decrypted static key"},
      {"leaf signature corrupt", [](t::ChainPlan& s, const World&) { s.corrupt_leaf_signature = true; }, 1500,
       "leaf signature failed XEdDSA verify"},
      {"leaf unsigned", [](t::ChainPlan& s, const World&) { s.sign_leaf = false; }, 1500, "Missing leaf signature"},
      {"leaf expired", [](t::ChainPlan& s, const World&) { s.leaf->not_after = 1400; }, 1500,
       "Leaf cert is outside its validity period"},
      {"leaf without validity", [](t::ChainPlan& s, const World&) { s.leaf->not_after.reset(); }, 1500,
       "Leaf cert is outside its validity period"},
      {"extra fields are signed as received",
       [](t::ChainPlan& s, const World&) {
         s.leaf->extra = {0x30, 0x05, 0x3a, 0x01, 'x'};
       },
       1500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = w.plan();
    c.edit(plan, w);
    auto r = verify_cert_chain(w.chain(plan), w.server.public_key, w.trust(c.now));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Server certificate verification failed: " + c.error);
    }
  }
  auto junk = verify_cert_chain(Bytes{0x0a, 0x09}, w.server.public_key, w.trust());
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().message(), "Protobuf decoding error: truncated field");
}

TEST(CertChainTest, SkippingSignaturesKeepsEveryOtherCheck) {
  World w;
  auto trust = w.trust();
  trust.checks = testing::SignatureSkipAccess::skip();
  auto plan = w.plan();
  plan.sign_intermediate = plan.sign_leaf = false;
  auto r = verify_cert_chain(w.chain(plan), w.server.public_key, trust);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<SignaturesSkipped>(*r));
  plan.leaf->key->back() ^= 1;
  auto bad = verify_cert_chain(w.chain(plan), w.server.public_key, trust);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "Server certificate verification failed: Cert key does not match decrypted static key");
  // A full handshake with skipped signatures hands out no verified record.
  plan = w.plan();
  plan.sign_intermediate = plan.sign_leaf = false;
  auto hs = XxHandshake::create(w.client_keys(), {}, kPrologue, trust);
  t::Responder server(w.server, kPrologue);
  ASSERT_TRUE(hs.read_server_hello(server.xx_reply(hs.write_client_hello(), w.chain(plan))).has_value());
  auto out = std::move(hs).finish();
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->server_cert.has_value());
}

TEST(CertChainTest, ServiceTrustCarriesTheConfiguredRoot) {
  auto t = CertTrust::service(5);
  EXPECT_EQ(t.root_key[0], 0x14);
  EXPECT_EQ(t.root_key[31], 0x6b);
  EXPECT_EQ(t.now_unix_seconds, 5u);
  EXPECT_FALSE(t.checks.skipped());
}

}  // namespace
}  // namespace zadazi::noise
