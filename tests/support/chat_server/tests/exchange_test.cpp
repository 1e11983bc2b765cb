// Scripted stanzas in both directions, handlers, and every malformed behaviour of the stand-in reaching
// the client's libraries as an error within a bounded wait.
#include <gtest/gtest.h>

#include "tests/fixture.h"
#include "zadazi/binary/node.h"

namespace velmora_test::chat_server::test {
namespace {

namespace bin = zadazi::binary;
using Kind = ClientFailure::Kind;
using HsKind = zadazi::noise::HandshakeError::Kind;
using Reason = orvalis::client::DisconnectReason::Kind;

bin::Node client_node(std::string_view tag, std::vector<std::pair<std::string, std::string>> attrs = {}) {
  bin::NodeBuilder b(tag);
  b.attrs(std::move(attrs));
  return b.build();
}

std::string attr_of(const bin::Node& n, std::string_view key) {
  auto v = n.attr_string_owned(key);
  return v ? std::string(v->view()) : std::string();
}

TEST(ChatServerExchangeTest, ScriptRunsInOrderBothWays) {
  World w;
  ConnectionPlan plan;
  plan.script = {
      step::Send{Node("ib", {}, Node::Children{Node("offline", {{"count", std::string("0")}})})},
      step::Expect{match("presence", {{"type", "available"}}), 3000ms},
      step::Respond{match_iq("get", "test:ns"), [](const Node& req) { return iq_result(req); }, 3000ms},
      step::SendBatch{{Node("a"), Node("b", {{"n", std::string("2")}}), Node("c")}, 7},
      step::Send{Node("compressed", {}, std::string("zlib body")), true},
      step::Close{4000, "script done"},
  };
  w.server->plan_next(std::move(plan));
  auto client = w.connect(w.setup());
  ASSERT_TRUE(client.has_value()) << describe(client.error());
  auto& c = **client;
  auto next = [&] { return w.run(c.receive(3s)); };
  auto success = next();
  ASSERT_TRUE(success.has_value()) << describe(success.error());
  EXPECT_EQ(success->tag.view(), "success");
  auto ib = next();
  ASSERT_TRUE(ib.has_value());
  EXPECT_EQ(ib->tag.view(), "ib");
  ASSERT_NE(ib->child_by_tag("offline"), nullptr);
  ASSERT_TRUE(w.run(c.send(client_node("presence", {{"type", "available"}}))).has_value());
  ASSERT_TRUE(w.run(c.send(client_node("iq", {{"id", "q1"}, {"type", "get"}, {"xmlns", "test:ns"}}))).has_value());
  auto result = next();
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_EQ(attr_of(*result, "type"), "result");
  EXPECT_EQ(attr_of(*result, "id"), "q1");
  for (const char* tag : {"a", "b", "c"}) {
    auto n = next();
    ASSERT_TRUE(n.has_value()) << tag << ": " << describe(n.error());
    EXPECT_EQ(n->tag.view(), tag);
  }
  auto compressed = next();
  ASSERT_TRUE(compressed.has_value()) << describe(compressed.error());
  EXPECT_EQ(compressed->content_text(), "zlib body");
  auto end = next();
  ASSERT_FALSE(end.has_value());
  ASSERT_EQ(end.error().kind, Kind::Disconnected) << describe(end.error());
  EXPECT_EQ(end.error().reason->code, 4000);
  EXPECT_EQ(end.error().reason->reason, "script done");

  auto conn = w.server->wait_connection(0, 1s);
  ASSERT_TRUE(conn && conn->wait_closed(3s));
  EXPECT_TRUE(w.server->log().of(LogEntry::Kind::ScriptFailure).empty()) << w.server->log().dump();
  const auto got = conn->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].attr_text("xmlns"), "test:ns");
}

TEST(ChatServerExchangeTest, PingsHandlersAndInteractiveSteps) {
  World w;
  w.server->add_handler(match_iq("get", "usync"), [](Exchange& x, const Node& req) {
    x.send(iq_result(req, Node::Children{Node("usync")}));
    return Handled::Consumed;
  });
  auto client = w.connect(w.setup());
  ASSERT_TRUE(client.has_value()) << describe(client.error());
  auto& c = **client;
  ASSERT_TRUE(w.run(c.receive(2s)).has_value());  // success
  auto conn = w.server->wait_connection(0, 1s);
  ASSERT_TRUE(conn && conn->wait_established(1s));

  ASSERT_TRUE(
      w.run(c.send(client_node("iq", {{"id", "p1"}, {"type", "get"}, {"xmlns", "w:p"}, {"to", "s.whatsapp.net"}}))));
  auto pong = w.run(c.receive(2s));
  ASSERT_TRUE(pong.has_value()) << describe(pong.error());
  EXPECT_EQ(attr_of(*pong, "id"), "p1");
  EXPECT_EQ(attr_of(*pong, "type"), "result");
  EXPECT_FALSE(attr_of(*pong, "t").empty());

  ASSERT_TRUE(w.run(c.send(client_node("iq", {{"id", "u1"}, {"type", "get"}, {"xmlns", "usync"}}))));
  auto answer = w.run(c.receive(2s));
  ASSERT_TRUE(answer.has_value()) << describe(answer.error());
  EXPECT_NE(answer->child_by_tag("usync"), nullptr);
  // A consumed stanza is not offered to expectations; the ping was passed on and is.
  EXPECT_FALSE(conn->expect(match_iq("get", "usync"), 200ms).has_value());
  EXPECT_TRUE(conn->expect(match_iq("get", "w:p"), 200ms).has_value());

  // Interactive: what the client sends next, and a stanza sent from the test.
  ASSERT_TRUE(w.run(c.send(client_node("receipt", {{"id", "m1"}}))));
  auto receipt = conn->expect(match("receipt"), 2s);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->attr_text("id"), "m1");
  EXPECT_TRUE(conn->send(Node("message", {{"id", std::string("m2")}}, std::string("hi"))).ok);
  auto message = w.run(c.receive(2s));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->content_text(), "hi");
}

TEST(ChatServerExchangeTest, EstablishedHookSpeaksFirstAndDefaultPlansApply) {
  Options o;
  o.on_established = [](Exchange& x, const ClientPayloadReport& report) {
    if (report.kind != ClientPayloadReport::Kind::Registration) return;
    x.send(Node("iq", {{"id", std::string("pair-1")}, {"type", std::string("set")}, {"xmlns", std::string("md")}},
                Node::Children{Node("pair-device")}));
  };
  World w(std::move(o));
  auto s = w.setup();
  s.payload = registration_payload();
  auto client = w.connect(s);
  ASSERT_TRUE(client.has_value()) << describe(client.error());
  auto first = w.run((*client)->receive(2s));
  ASSERT_TRUE(first.has_value()) << describe(first.error());
  EXPECT_EQ(attr_of(*first, "id"), "pair-1");
  EXPECT_NE(first->child_by_tag("pair-device"), nullptr);
  w.run((*client)->close());

  ConnectionPlan dropping;
  dropping.script = {step::Expect{match("bye"), 2000ms}, step::Drop{}};
  w.server->set_default_plan(dropping);
  for (int i = 0; i < 2; ++i) {
    auto c = w.connect(w.setup());
    ASSERT_TRUE(c.has_value()) << describe(c.error());
    auto success = w.run((*c)->receive(2s));
    ASSERT_TRUE(success.has_value()) << describe(success.error());
    // The server drops the connection the moment it has read the stanza, so the send's own completion
    // races that close and may report it; what counts is that the server read it (no script failure).
    (void)w.run((*c)->send(client_node("bye")));
    auto end = w.run((*c)->receive(2s));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().kind, Kind::Disconnected) << describe(end.error());
  }
  EXPECT_TRUE(w.server->log().of(LogEntry::Kind::ScriptFailure).empty()) << w.server->log().dump();
}

TEST(ChatServerExchangeTest, UnmetExpectationStopsTheScriptAndIsLogged) {
  World w;
  ConnectionPlan plan;
  plan.script = {step::Expect{match("never"), 200ms}, step::Send{Node("after")}};
  w.server->plan_next(std::move(plan));
  auto client = w.connect(w.setup());
  ASSERT_TRUE(client.has_value()) << describe(client.error());
  ASSERT_TRUE(w.run((*client)->receive(2s)).has_value());  // success
  auto failure =
      w.server->log().wait_for([](const LogEntry& e) { return e.kind == LogEntry::Kind::ScriptFailure; }, 3s);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->text.find("nothing matched <never> within 200 ms"), std::string::npos) << failure->text;
  auto after = w.run((*client)->receive(400ms));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, Kind::Timeout);
}

// What a failed connect or receive must look like on the client's side.
struct Outcome {
  Kind kind;
  std::optional<HsKind> handshake = std::nullopt;
  const char* text = nullptr;  // in the failure's text
  std::optional<Reason> reason = std::nullopt;
  std::optional<std::uint16_t> close_code = std::nullopt;
  std::optional<Kind> or_kind = std::nullopt;  // an equally good failure (a race decides which comes)
};

void expect_outcome(const ClientFailure& f, const Outcome& want) {
  if (want.or_kind && f.kind == *want.or_kind) return;
  EXPECT_EQ(f.kind, want.kind) << describe(f);
  if (want.handshake) {
    ASSERT_TRUE(f.handshake.has_value()) << describe(f);
    EXPECT_EQ(f.handshake->kind, *want.handshake) << describe(f);
  }
  if (want.text) {
    EXPECT_NE(f.text.find(want.text), std::string::npos) << describe(f);
  }
  if (want.reason) {
    ASSERT_TRUE(f.reason.has_value()) << describe(f);
    EXPECT_EQ(f.reason->kind, *want.reason) << describe(f);
  }
  if (want.close_code && f.reason) {
    EXPECT_EQ(f.reason->code, want.close_code) << describe(f);
  }
}

TEST(ChatServerExchangeTest, HandshakeMisbehaviourReachesTheClientAsAnError) {
  struct Row {
    const char* name;
    HelloAction action;
    Outcome want;
  };
  auto faults = [](auto&& edit) {
    AnswerHello a;
    edit(a.faults);
    return HelloAction(a);
  };
  auto chain = [&](auto&& edit) { return faults([&](HelloFaults& f) { edit(f.chain); }); };
  const std::vector<Row> rows = {
      {"intermediate signed by an unknown root",
       chain([](ChainFaults& c) { c.intermediate_signed_by_stranger = true; }),
       {Kind::Handshake, HsKind::CertVerification, "intermediate signature failed XEdDSA verify"}},
      {"corrupt leaf signature",
       chain([](ChainFaults& c) { c.corrupt_leaf_signature = true; }),
       {Kind::Handshake, HsKind::CertVerification, "leaf signature failed XEdDSA verify"}},
      {"63-byte intermediate signature",
       chain([](ChainFaults& c) { c.intermediate_signature_length = 63; }),
       {Kind::Handshake, HsKind::CertVerification, "intermediate signature failed XEdDSA verify"}},
      {"no leaf signature",
       chain([](ChainFaults& c) { c.omit_leaf_signature = true; }),
       {Kind::Handshake, HsKind::CertVerification, "Missing leaf signature"}},
      {"no intermediate",
       chain([](ChainFaults& c) { c.omit_intermediate = true; }),
       {Kind::Handshake, HsKind::CertVerification, "Missing intermediate cert"}},
      {"no leaf",
       chain([](ChainFaults& c) { c.omit_leaf = true; }),
       {Kind::Handshake, HsKind::CertVerification, "Missing leaf cert"}},
      {"wrong issuer serial",
       chain([](ChainFaults& c) { c.intermediate_issuer_serial = 77; }),
       {Kind::Handshake, HsKind::CertVerification, "Unexpected intermediate issuer serial: got 77"}},
      {"leaf names another key",
       chain([](ChainFaults& c) { c.leaf_key = Bytes(32, 9); }),
       {Kind::Handshake, HsKind::CertVerification, "Cert key does not match decrypted static key"}},
      {"expired leaf",
       chain([](ChainFaults& c) {
         c.leaf_validity = Validity{1000, 2000};
       }),
       {Kind::Handshake, HsKind::CertVerification}},
      {"chain that is no chain",
       chain([](ChainFaults& c) {
         c.raw = Bytes{0xFF, 0xFF, 0xFF};
       }),
       {Kind::Handshake, HsKind::CertVerification, "Error verifying server cert"}},
      {"hello without payload",
       faults([](HelloFaults& f) { f.omit_payload = true; }),
       {Kind::Handshake, HsKind::CertVerification,
        "Error parsing server hello: Handshake response is missing required parts"}},
      {"31-byte ephemeral key",
       faults([](HelloFaults& f) { f.ephemeral_length = 31; }),
       {Kind::Handshake, HsKind::CertVerification, "expected 32, got 31"}},
      {"tampered static key",
       faults([](HelloFaults& f) { f.tamper_static = true; }),
       {Kind::Handshake, HsKind::Noise, "AES-GCM decryption failed"}},
      {"reply that does not decode",
       faults([](HelloFaults& f) {
         f.raw_reply = Bytes{0x1A, 0x05, 0x01};
       }),
       {Kind::Handshake, HsKind::CertVerification, "Error parsing server hello"}},
      {"garbage frame", HelloAction(step::Garbage{40}), {Kind::Handshake}},
      {"no answer", HelloAction(step::Stall{}), {Kind::Timeout}},
      {"truncated answer", HelloAction(step::Truncated{300, 30}), {Kind::Timeout}},
      {"close with a code",
       HelloAction(step::Close{4001, "go away"}),
       {Kind::Disconnected, std::nullopt, "4001", Reason::ServerClose, 4001}},
      // The client's own send of the hello may be the first to notice.
      {"dropped connection",
       HelloAction(step::Drop{}),
       {Kind::Disconnected, std::nullopt, nullptr, std::nullopt, std::nullopt, Kind::Send}},
  };
  World w;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectionPlan plan;
    plan.on_hello = row.action;
    w.server->plan_next(std::move(plan));
    auto s = w.setup();
    s.limit = 600ms;
    auto client = w.connect(s);
    ASSERT_FALSE(client.has_value());
    expect_outcome(client.error(), row.want);
  }
  // The server took every one of them in its stride.
  auto client = w.connect(w.setup());
  ASSERT_TRUE(client.has_value()) << describe(client.error());
  EXPECT_EQ(w.server->connection_count(), rows.size() + 1);
}

TEST(ChatServerExchangeTest, MalformedFramesReachTheClientAsErrors) {
  struct Row {
    const char* name;
    Script script;
    Outcome want;
  };
  const std::vector<Row> rows = {
      {"garbage frame", {step::Garbage{64}}, {Kind::Decrypt, std::nullopt, "AES-GCM decryption failed"}},
      {"undecodable stanza", {step::Undecodable{}}, {Kind::Decode}},
      {"empty stanza", {step::Undecodable{{0x00}}}, {Kind::Decode}},
      {"bad zlib stream", {step::Undecodable{{0x02, 0x01, 0x02, 0x03}}}, {Kind::Decode, std::nullopt, "Zlib"}},
      {"bytes after the stanza", {step::Undecodable{{0x00, 0xF8, 0x01, 0x01, 0x00}}}, {Kind::Decode}},
      {"truncated frame", {step::Truncated{500, 50}}, {Kind::Timeout}},
      {"truncated frame then a drop",
       {step::Truncated{500, 50}, step::Drop{}},
       {Kind::Disconnected, std::nullopt, nullptr, std::nullopt, std::nullopt, Kind::Send}},
      {"stall", {step::Stall{}}, {Kind::Timeout}},
      {"text message", {step::Raw{to_bytes("hello"), false}}, {Kind::Timeout}},
      {"close 1000", {step::Close{1000, ""}}, {Kind::Disconnected, std::nullopt, nullptr, Reason::ServerClose, 1000}},
      {"close 4000",
       {step::Close{4000, "bye"}},
       {Kind::Disconnected, std::nullopt, "code 4000: bye", Reason::ServerClose, 4000}},
      {"drop", {step::Drop{}}, {Kind::Disconnected, std::nullopt, nullptr, std::nullopt, std::nullopt, Kind::Send}},
  };
  World w;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The misbehaviour waits for the client to be ready, so that it cannot race the handshake's end.
    ConnectionPlan plan;
    plan.script = {step::Expect{match("ready"), 2000ms}, step::Wait{100ms}};
    plan.script.insert(plan.script.end(), row.script.begin(), row.script.end());
    w.server->plan_next(std::move(plan));
    auto client = w.connect(w.setup());
    ASSERT_TRUE(client.has_value()) << describe(client.error());
    auto success = w.run((*client)->receive(2s));
    ASSERT_TRUE(success.has_value()) << describe(success.error());
    auto ready = w.run((*client)->send(client_node("ready")));
    if (!ready) {
      // A drop can overtake the completion of the client's own last send.
      expect_outcome(ready.error(), row.want);
    } else {
      // A stall must still be one after a while; any other misbehaviour ends the wait as soon as it arrives.
      auto bad = w.run((*client)->receive(row.want.kind == Kind::Timeout ? 600ms : 30s));
      ASSERT_FALSE(bad.has_value()) << bin::node_log_summary(*bad);
      expect_outcome(bad.error(), row.want);
    }
    w.run((*client)->close());
  }
}

TEST(ChatServerExchangeTest, StalledServerAnswersNothingUntilTheStallEnds) {
  World w;
  ConnectionPlan plan;
  plan.script = {step::Stall{800ms}};
  w.server->plan_next(std::move(plan));
  auto client = w.connect(w.setup());
  ASSERT_TRUE(client.has_value()) << describe(client.error());
  ASSERT_TRUE(w.run((*client)->receive(2s)).has_value());  // success
  ASSERT_TRUE(w.run((*client)->send(client_node("iq", {{"id", "p1"}, {"type", "get"}, {"xmlns", "w:p"}}))));
  auto during = w.run((*client)->receive(300ms));
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().kind, Kind::Timeout);
  // The ping that came in during the stall went unanswered; the next one after it is answered.
  auto conn = w.server->wait_connection(0, 1s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(w.server->log().wait_for([](const LogEntry& e) { return e.kind == LogEntry::Kind::Step; }, 2s));
  ASSERT_TRUE(w.run((*client)->send(client_node("iq", {{"id", "p2"}, {"type", "get"}, {"xmlns", "w:p"}}))));
  auto pong = w.run((*client)->receive(2s));
  ASSERT_TRUE(pong.has_value()) << describe(pong.error());
  EXPECT_EQ(attr_of(*pong, "id"), "p2");
}

TEST(ChatServerExchangeTest, ManyConnectionsComeAndGo) {
  World w;
  constexpr int kConnections = 200;
  // Half are dropped by the server once the client says so, half closed by the client.
  ConnectionPlan dropping;
  dropping.script = {step::Expect{match("bye"), 2000ms}, step::Drop{}};
  for (int i = 0; i < kConnections; ++i) {
    if (i % 2 == 0) w.server->plan_next(dropping);
    auto client = w.connect(w.setup());
    ASSERT_TRUE(client.has_value()) << i << ": " << describe(client.error());
    ASSERT_TRUE(w.run((*client)->receive(2s)).has_value()) << i;  // success
    if (i % 2 == 0) {
      // The drop may overtake the completion of this send; either way the connection ends.
      (void)w.run((*client)->send(client_node("bye")));
      auto end = w.run((*client)->receive(2s));
      ASSERT_FALSE(end.has_value()) << i;
      EXPECT_NE(end.error().kind, Kind::Timeout) << i << ": " << describe(end.error());
    } else {
      w.run((*client)->close());
    }
  }
  for (int i = 0; i < kConnections; ++i) {
    auto conn = w.server->wait_connection(static_cast<std::size_t>(i), 1s);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->wait_closed(3s)) << i;
  }
  EXPECT_EQ(w.server->connection_count(), static_cast<std::size_t>(kConnections));
}

TEST(ChatServerExchangeTest, StopEndsOpenConnectionsAndLaterCallsFailAtOnce) {
  World w;
  ConnectionPlan plan;
  plan.script = {step::Expect{match("never"), 60000ms}};
  w.server->plan_next(std::move(plan));
  auto client = w.connect(w.setup());
  ASSERT_TRUE(client.has_value()) << describe(client.error());
  ASSERT_TRUE(w.run((*client)->receive(2s)).has_value());  // success
  auto conn = w.server->wait_connection(0, 1s);
  ASSERT_TRUE(conn && conn->wait_established(1s));
  const auto started = std::chrono::steady_clock::now();
  w.server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(conn->wait_closed(1s));
  EXPECT_FALSE(conn->send(Node("late")).ok);
  auto end = w.run((*client)->receive(2s));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, Kind::Disconnected) << describe(end.error());
}

}  // namespace
}  // namespace velmora_test::chat_server::test
