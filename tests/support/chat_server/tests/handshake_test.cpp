// The stand-in against the client's own transport, handshake states and Noise socket: XX first, IK with
// the cached server key, XXfallback after a key rotation, TLS with a test root, the edge-routing
// pre-intro, and the client payload checked on the server's side.
#include <gtest/gtest.h>

#include "tests/fixture.h"
#include "velmora_test/servers/test_pki.h"
#include "zadazi/base/service_values.h"
#include "zadazi/binary/node.h"

namespace velmora_test::chat_server::test {
namespace {

namespace bin = zadazi::binary;

bin::Node client_node(std::string_view tag, std::vector<std::pair<std::string, std::string>> attrs = {}) {
  bin::NodeBuilder b(tag);
  b.attrs(std::move(attrs));
  return b.build();
}

std::optional<std::string> attr_of(const bin::Node& n, std::string_view key) {
  auto v = n.attr_string_owned(key);
  if (!v) return std::nullopt;
  return std::string(v->view());
}

// The first connection's full handshake, its login answer, and the chain it leaves to resume with.
zadazi::noise::VerifiedServerCert full_handshake(World& w) {
  auto client = w.connect(w.setup());
  EXPECT_TRUE(client.has_value()) << (client ? "" : describe(client.error()));
  if (!client) return {};
  EXPECT_EQ((*client)->resumed(), Resumed::No);
  auto success = w.run((*client)->receive(2s));
  EXPECT_TRUE(success.has_value());
  if (success) {
    EXPECT_EQ(success->tag.view(), "success");
  }
  auto cert = (*client)->server_cert();
  EXPECT_TRUE(cert.has_value());
  w.run((*client)->close());
  return cert.value_or(zadazi::noise::VerifiedServerCert{});
}

TEST(ChatServerHandshakeTest, FullHandshakeThenResumeWithTheCachedKey) {
  Options o;
  o.account_lid = Address{"123456789", "lid"};
  o.expect.username = 15551230000;
  o.expect.device = 7;
  World w(std::move(o));
  const auto cert = full_handshake(w);
  EXPECT_EQ(cert.leaf_key, w.server->static_public_key());
  EXPECT_EQ(cert.intermediate_key, w.server->keys().intermediate.public_key);

  auto first = w.server->wait_connection(0, 2s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_closed(2s));
  auto info = first->info();
  EXPECT_EQ(info.pattern, Pattern::XX);
  ASSERT_TRUE(info.payload.has_value());
  EXPECT_TRUE(info.payload->ok()) << info.payload->summary();
  EXPECT_EQ(info.payload->kind, ClientPayloadReport::Kind::Login);
  EXPECT_EQ(info.payload->username, 15551230000u);
  EXPECT_EQ(info.payload->device, 7u);
  EXPECT_EQ(info.path, "/ws/chat");
  EXPECT_EQ(info.origin, zadazi::base::service::kWebOrigin);
  EXPECT_FALSE(info.routing_info.has_value());

  auto s = w.setup();
  s.cached = cert;
  auto client = w.connect(s);
  ASSERT_TRUE(client.has_value()) << describe(client.error());
  EXPECT_EQ((*client)->resumed(), Resumed::Ik);
  auto success = w.run((*client)->receive(2s));
  ASSERT_TRUE(success.has_value()) << describe(success.error());
  EXPECT_EQ(success->tag.view(), "success");
  EXPECT_EQ(attr_of(*success, "lid"), "123456789@lid");
  const auto t = attr_of(*success, "t");
  ASSERT_TRUE(t.has_value());
  EXPECT_NEAR(std::stod(*t), static_cast<double>(unix_seconds()), 5);

  auto second = w.server->wait_connection(1, 2s);
  ASSERT_TRUE(second && second->wait_established(2s));
  EXPECT_EQ(second->info().pattern, Pattern::IK);
  EXPECT_TRUE(second->info().payload->ok());
  // Both directions carry stanzas after the resumed handshake.
  ASSERT_TRUE(w.run((*client)->send(client_node("presence", {{"type", "available"}}))).has_value());
  auto seen = second->expect(match("presence", {{"type", "available"}}), 2s);
  EXPECT_TRUE(seen.has_value());
  ASSERT_TRUE(second->send(Node("notification", {{"type", "test"}})).ok);
  auto note = w.run((*client)->receive(2s));
  ASSERT_TRUE(note.has_value()) << describe(note.error());
  EXPECT_EQ(note->tag.view(), "notification");
}

TEST(ChatServerHandshakeTest, RotatedOrRefusedKeyFallsBack) {
  struct Row {
    const char* name;
    bool rotate;
    bool refuse_ik;
  };
  for (const Row& row : {Row{"rotated static key", true, false}, Row{"resumption refused", false, true}}) {
    SCOPED_TRACE(row.name);
    World w;
    const auto cert = full_handshake(w);
    const Key32 old_key = w.server->static_public_key();
    if (row.rotate) w.server->rotate_static_key();
    if (row.refuse_ik) w.server->set_policy({.accept_ik = false});
    auto s = w.setup();
    s.cached = cert;
    auto client = w.connect(s);
    ASSERT_TRUE(client.has_value()) << describe(client.error());
    EXPECT_EQ((*client)->resumed(), Resumed::Fallback);
    ASSERT_TRUE((*client)->server_cert().has_value());
    EXPECT_EQ((*client)->server_cert()->leaf_key, w.server->static_public_key());
    EXPECT_EQ(row.rotate, (*client)->server_cert()->leaf_key != old_key);
    auto success = w.run((*client)->receive(2s));
    ASSERT_TRUE(success.has_value()) << describe(success.error());
    EXPECT_EQ(success->tag.view(), "success");
    auto conn = w.server->wait_connection(1, 2s);
    ASSERT_TRUE(conn && conn->wait_established(2s));
    EXPECT_EQ(conn->info().pattern, Pattern::XXFallback);
    EXPECT_TRUE(conn->info().payload->ok()) << conn->info().payload->summary();
  }
}

TEST(ChatServerHandshakeTest, TlsWithTheTestRootAndThePreIntro) {
  const auto& pki = velmora_test::servers::test_pki();
  Options o;
  o.tls = TlsIdentity{pki.leaf.cert, pki.leaf.key};
  World w(std::move(o));
  auto s = w.setup();
  EXPECT_EQ(s.url.rfind("wss://", 0), 0u);
  s.ca_pem = pki.ca.cert;
  s.routing_info = std::vector<std::uint8_t>{1, 2, 3, 4, 5};
  auto client = w.connect(s);
  ASSERT_TRUE(client.has_value()) << describe(client.error());
  auto success = w.run((*client)->receive(2s));
  ASSERT_TRUE(success.has_value()) << describe(success.error());
  auto conn = w.server->wait_connection(0, 2s);
  ASSERT_TRUE(conn && conn->wait_established(2s));
  const auto info = conn->info();
  EXPECT_TRUE(info.tls);
  EXPECT_EQ(info.routing_info, (Bytes{1, 2, 3, 4, 5}));

  // A client that does not know the test root never gets as far as the WebSocket.
  auto untrusting = w.setup();
  untrusting.ca_pem = pki.other_ca.cert;
  auto refused = w.connect(untrusting);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientFailure::Kind::Connect);
}

PayloadExpectations expect_username(std::uint64_t u) {
  PayloadExpectations e;
  e.username = u;
  return e;
}
PayloadExpectations expect_device(std::uint32_t d) {
  PayloadExpectations e;
  e.device = d;
  return e;
}
PayloadExpectations expect_kind(PayloadExpectations::Kind k) {
  PayloadExpectations e;
  e.kind = k;
  return e;
}

TEST(ChatServerHandshakeTest, ClientPayloadIsDecodedAndChecked) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> payload;
    PayloadExpectations expect;
    ClientPayloadReport::Kind kind;
    const char* problem;    // nullptr: none
    const char* reply_tag;  // nullptr: the server answers nothing
  };
  const std::vector<Row> rows = {
      {"login", login_payload(15551230000, 7), {}, ClientPayloadReport::Kind::Login, nullptr, "success"},
      {"login of another user", login_payload(15551230001, 7), expect_username(15551230000),
       ClientPayloadReport::Kind::Login, "username is not 15551230000", "failure"},
      {"login of another device", login_payload(15551230000, 8), expect_device(7), ClientPayloadReport::Kind::Login,
       "device is not 7", "failure"},
      {"registration", registration_payload(), {}, ClientPayloadReport::Kind::Registration, nullptr, nullptr},
      {"registration with a bad signature",
       registration_payload(Spoil::Signature),
       {},
       ClientPayloadReport::Kind::Registration,
       "signature does not verify",
       "failure"},
      {"registration with a bad build hash",
       registration_payload(Spoil::BuildHash),
       {},
       ClientPayloadReport::Kind::Registration,
       "build hash",
       "failure"},
      {"registration with another key type",
       registration_payload(Spoil::KeyType),
       {},
       ClientPayloadReport::Kind::Registration,
       "key type",
       "failure"},
      {"registration where a login was expected", registration_payload(), expect_kind(PayloadExpectations::Kind::Login),
       ClientPayloadReport::Kind::Registration, "a login payload was expected", "failure"},
      {"empty payload", {}, {}, ClientPayloadReport::Kind::Neither, "neither login nor registration", "failure"},
      {"undecodable payload",
       {0x0A, 0x05, 0x01},
       {},
       ClientPayloadReport::Kind::Undecodable,
       "does not decode",
       "failure"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options o;
    o.expect = row.expect;
    World w(std::move(o));
    auto s = w.setup();
    s.payload = row.payload;
    auto client = w.connect(s);
    ASSERT_TRUE(client.has_value()) << describe(client.error());
    auto conn = w.server->wait_connection(0, 2s);
    ASSERT_TRUE(conn && conn->wait_established(2s));
    const auto report = *conn->info().payload;
    EXPECT_EQ(report.kind, row.kind) << report.summary();
    if (row.problem) {
      ASSERT_FALSE(report.ok());
      EXPECT_NE(report.summary().find(row.problem), std::string::npos) << report.summary();
    } else {
      EXPECT_TRUE(report.ok()) << report.summary();
    }
    EXPECT_EQ(report.client_static, s.noise_key.public_key.bytes());
    auto reply = w.run((*client)->receive(row.reply_tag ? 2000ms : 300ms));
    if (row.reply_tag) {
      ASSERT_TRUE(reply.has_value()) << describe(reply.error());
      EXPECT_EQ(reply->tag.view(), row.reply_tag);
      if (std::string_view(row.reply_tag) == "failure") {
        EXPECT_EQ(attr_of(*reply, "reason"), "400");
      }
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().kind, ClientFailure::Kind::Timeout);
    }
    if (row.kind == ClientPayloadReport::Kind::Registration && !row.problem) {
      EXPECT_EQ(report.registration_id, 12345u);
      EXPECT_EQ(report.signed_pre_key_id, 1u);
      EXPECT_EQ(report.identity_key.size(), 32u);
      EXPECT_NE(report.text_format.find("registration"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velmora_test::chat_server::test
