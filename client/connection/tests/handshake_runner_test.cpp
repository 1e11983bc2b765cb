// The handshake runner against the stand-in on loopback, over the real WebSocket transport: XX first, IK
// with the cached chain, XXfallback after a key rotation or a refused resume, the 20 s limit (shortened),
// and every malformed answer ending in its error with the cache rule applied.
#include "orvalis/connection/handshake_runner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "message_schema/client_payload.schema.h"
#include "orvalis/connection/chat_connection.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/login_payload.h"
#include "velmora_test/transport_dial.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/stream.h"
#include "zadazi/runtime/asio_runtime.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
namespace noise = zadazi::noise;
using zadazi::runtime::Task;

using velmora_test::login_payload;
using velmora_test::unix_seconds;

// One connection: its transport, its events and what the handshake gave.
struct Attempt {
  std::shared_ptr<transport::Transport> transport;
  std::unique_ptr<TransportEvents> events;
  std::optional<std::expected<HandshakeSuccess, HandshakeFailure>> result;
  std::string dial_error;

  [[nodiscard]] bool ok() const { return result && result->has_value(); }
  [[nodiscard]] const HandshakeSuccess& success() const { return **result; }
  [[nodiscard]] const HandshakeFailure& failure() const { return result->error(); }
  [[nodiscard]] std::string describe() const {
    if (!result) return "no connection: " + dial_error;
    return result->has_value() ? "succeeded" : result->error().error.message();
  }
};

struct Loopback {
  std::unique_ptr<cs::ChatServer> server;
  std::shared_ptr<zadazi::runtime::AsioRuntime> runtime;
  std::atomic<std::uint32_t> resume_failures{0};
  bool always_full = false;
  std::chrono::nanoseconds reply_timeout = kHandshakeReplyTimeout;

  explicit Loopback(cs::Options options = {}) {
    auto s = cs::ChatServer::start(std::move(options));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    if (s) server = std::move(*s);
    auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 1});
    EXPECT_TRUE(rt.has_value());
    if (rt) runtime = *rt;
  }
  ~Loopback() {
    if (runtime) runtime->shutdown();
    if (server) server->stop();
  }

  [[nodiscard]] noise::CertTrust trust() const {
    noise::CertTrust t(unix_seconds());
    t.root_key = server->root_public_key();
    t.root_serial = server->root_serial();
    return t;
  }

  [[nodiscard]] HandshakeDevice device(std::optional<noise::VerifiedServerCert> cached = std::nullopt) const {
    HandshakeDevice d{noise_key, true, false, std::nullopt, std::move(cached)};
    return d;
  }

  Task<void> dial_and_run(Attempt& out, HandshakeDevice device) {
    auto conn = co_await velmora_test::transport_factory(server->url())->create();
    if (!conn) {
      out.dial_error = conn.error().text;
      co_return;
    }
    out.transport = conn->transport;
    out.events = std::make_unique<TransportEvents>(std::move(conn->events));
    HandshakeRunner runner(runtime, out.transport, *out.events, reply_timeout);
    out.result.emplace(co_await runner.run(device, login_payload(), trust(), always_full, resume_failures));
  }

  Attempt connect(HandshakeDevice device) {
    Attempt a;
    EXPECT_TRUE(runtime->block_on(dial_and_run(a, std::move(device))));
    return a;
  }

  void close(Attempt& a) {
    if (a.transport) {
      EXPECT_TRUE(runtime->block_on(a.transport->disconnect()));
    }
  }

  // A full handshake whose chain the next connection can resume with.
  noise::VerifiedServerCert cached_chain() {
    auto a = connect(device());
    EXPECT_TRUE(a.ok()) << a.describe();
    close(a);
    if (!a.ok() || !a.success().store_chain) return {};
    return *a.success().store_chain;
  }

  [[nodiscard]] std::optional<cs::Pattern> server_pattern(std::size_t index) const {
    auto c = server->wait_connection(index, 2s);
    if (!c) return std::nullopt;
    (void)c->wait_established(2s);
    return c->info().pattern;
  }

  noise::KeyPair noise_key = noise::KeyPair::generate();
};

// The next stanza from the server, read the way the socket's reader will: leftovers first, then events.
Task<std::optional<zadazi::binary::Node>> next_stanza(Attempt& a, noise::FrameBuffer& frames) {
  while (true) {
    if (auto frame = noise::read_noise_frame(frames)) {
      auto plain = a.success().socket->decrypt_frame(std::move(*frame));
      if (!plain) co_return std::nullopt;
      auto body = zadazi::binary::unpack_frame(*plain);
      if (!body) co_return std::nullopt;
      auto node = zadazi::binary::unmarshal_node(body->span());
      if (!node) co_return std::nullopt;
      co_return node->to_owned();
    }
    auto ev = co_await a.events->next();
    if (!ev) co_return std::nullopt;
    if (auto* d = std::get_if<transport::DataReceived>(&*ev)) frames.append(std::move(d->data));
    if (std::holds_alternative<transport::Disconnected>(*ev)) co_return std::nullopt;
  }
}

TEST(HandshakeRunnerTest, FullThenResumedThenFallbackAfterRotation) {
  Loopback w;
  auto first = w.connect(w.device());
  ASSERT_TRUE(first.ok()) << first.describe();
  EXPECT_EQ(first.success().kind, HandshakeKind::Full);
  ASSERT_TRUE(first.success().store_chain.has_value());
  EXPECT_EQ(first.success().store_chain->leaf_key, w.server->static_public_key());
  EXPECT_EQ(w.server_pattern(0), cs::Pattern::XX);
  {
    // The login answer arrives through the new socket.
    auto& frames = const_cast<noise::FrameBuffer&>(first.success().frames);
    auto success = w.runtime->block_on(
        zadazi::runtime::runtime_timeout(*w.runtime, std::chrono::nanoseconds(2s), next_stanza(first, frames)));
    ASSERT_TRUE(success && *success && **success);
    EXPECT_EQ((***success).tag.view(), "success");
    auto c = w.server->wait_connection(0, 2s);
    ASSERT_TRUE(c->info().payload.has_value());
    EXPECT_TRUE(c->info().payload->ok()) << c->info().payload->summary();
  }
  const auto chain = *first.success().store_chain;
  w.close(first);

  auto second = w.connect(w.device(chain));
  ASSERT_TRUE(second.ok()) << second.describe();
  EXPECT_EQ(second.success().kind, HandshakeKind::Resumed);
  EXPECT_FALSE(second.success().store_chain.has_value());  // the cached one stays
  EXPECT_EQ(w.server_pattern(1), cs::Pattern::IK);
  w.close(second);

  w.server->rotate_static_key();
  auto third = w.connect(w.device(chain));
  ASSERT_TRUE(third.ok()) << third.describe();
  EXPECT_EQ(third.success().kind, HandshakeKind::Fallback);
  ASSERT_TRUE(third.success().store_chain.has_value());
  EXPECT_EQ(third.success().store_chain->leaf_key, w.server->static_public_key());
  EXPECT_NE(third.success().store_chain->leaf_key, chain.leaf_key);
  EXPECT_EQ(w.server_pattern(2), cs::Pattern::XXFallback);
  EXPECT_EQ(w.resume_failures.load(), 0u);
  w.close(third);
}

TEST(HandshakeRunnerTest, ChoiceRulesOnTheWire) {
  struct Row {
    const char* name;
    bool paired;
    bool always_full;
    std::uint32_t failures;
    bool refuse_ik;
    HandshakeKind kind;
    cs::Pattern pattern;
    bool stores;
  };
  const Row rows[] = {
      {"unpaired device never resumes nor stores", false, false, 0, false, HandshakeKind::Full, cs::Pattern::XX, false},
      {"always full handshake", true, true, 0, false, HandshakeKind::Full, cs::Pattern::XX, true},
      {"a failed resume since", true, false, 1, false, HandshakeKind::Full, cs::Pattern::XX, true},
      {"resume refused by the server", true, false, 0, true, HandshakeKind::Fallback, cs::Pattern::XXFallback, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Loopback w;
    const auto chain = w.cached_chain();
    if (row.refuse_ik) w.server->set_policy({.accept_ik = false});
    w.always_full = row.always_full;
    w.resume_failures = row.failures;
    auto d = w.device(chain);
    d.paired = row.paired;
    auto a = w.connect(d);
    ASSERT_TRUE(a.ok()) << a.describe();
    EXPECT_EQ(a.success().kind, row.kind);
    EXPECT_EQ(a.success().store_chain.has_value(), row.stores);
    EXPECT_EQ(w.server_pattern(1), row.pattern);
    EXPECT_EQ(w.resume_failures.load(), 0u);  // every success resets the count
    w.close(a);
  }
}

TEST(HandshakeRunnerTest, EdgeRoutingPreIntroReachesTheServer) {
  Loopback w;
  auto d = w.device();
  d.edge_routing_info = std::vector<std::uint8_t>{1, 2, 3, 4, 5};
  auto a = w.connect(d);
  ASSERT_TRUE(a.ok()) << a.describe();
  auto c = w.server->wait_connection(0, 2s);
  ASSERT_TRUE(c && c->wait_established(2s));
  ASSERT_TRUE(c->info().routing_info.has_value());
  EXPECT_EQ(*c->info().routing_info, (cs::Bytes{1, 2, 3, 4, 5}));
  w.close(a);
}

TEST(HandshakeRunnerTest, MobileBoundDeviceIsRefusedBeforeAnyHello) {
  Loopback w;
  auto d = w.device();
  d.mobile_bound = true;
  auto a = w.connect(d);
  ASSERT_TRUE(a.result.has_value()) << a.describe();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.failure().error.kind(), ClientHandshakeError::Kind::MobileDeviceRequiresProfile);
  EXPECT_FALSE(a.failure().clear_cached_chain);
  w.close(a);
}

// Every way the server can spoil its answer, on a full handshake and on a resume.
TEST(HandshakeRunnerTest, MalformedAnswersEndInTheirErrorAndTheCacheRule) {
  using Kind = ClientHandshakeError::Kind;
  using HKind = noise::HandshakeError::Kind;
  struct Row {
    const char* name;
    bool resume;
    bool rotate;  // the resume falls back first
    cs::HelloAction action;
    Kind kind;
    std::optional<HKind> core;
    bool clears;
  };
  cs::HelloFaults bad_leaf_signature;
  bad_leaf_signature.chain.corrupt_leaf_signature = true;
  cs::HelloFaults bad_root;
  bad_root.chain.intermediate_signed_by_stranger = true;
  cs::HelloFaults tampered_static;
  tampered_static.tamper_static = true;
  cs::HelloFaults not_protobuf;
  not_protobuf.raw_reply = cs::Bytes{0xFF, 0xFF, 0xFF, 0xFF};
  const Row rows[] = {
      {"full: silent server", false, false, cs::step::Stall{}, Kind::Timeout, {}, false},
      {"full: truncated frame", false, false, cs::step::Truncated{}, Kind::Timeout, {}, false},
      {"full: dropped", false, false, cs::step::Drop{}, Kind::Disconnected, {}, false},
      {"full: closed", false, false, cs::step::Close{1000, "bye"}, Kind::Disconnected, {}, false},
      {"full: garbage", false, false, cs::step::Garbage{}, Kind::Core, {}, false},
      {"full: bad leaf signature", false, false, cs::AnswerHello{bad_leaf_signature}, Kind::Core,
       HKind::CertVerification, false},
      {"full: stranger's root", false, false, cs::AnswerHello{bad_root}, Kind::Core, HKind::CertVerification, false},
      {"resume: silent server", true, false, cs::step::Stall{}, Kind::Timeout, {}, false},
      {"resume: dropped", true, false, cs::step::Drop{}, Kind::Disconnected, {}, false},
      {"resume: not a handshake message", true, false, cs::AnswerHello{not_protobuf}, Kind::Core, HKind::ProtoDecode,
       true},
      {"fallback: bad leaf signature", true, true, cs::AnswerHello{bad_leaf_signature}, Kind::Core,
       HKind::CertVerification, false},
      {"fallback: tampered static key", true, true, cs::AnswerHello{tampered_static}, Kind::Core, HKind::Noise, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Loopback w;
    w.reply_timeout = 300ms;
    std::optional<noise::VerifiedServerCert> chain;
    if (row.resume) chain = w.cached_chain();
    if (row.rotate) w.server->rotate_static_key();
    cs::ConnectionPlan plan;
    plan.on_hello = row.action;
    w.server->plan_next(plan);
    auto a = w.connect(w.device(chain));
    ASSERT_TRUE(a.result.has_value()) << a.describe();
    ASSERT_FALSE(a.ok());
    const auto& f = a.failure();
    if (row.kind == Kind::Disconnected) {
      // A drop can also cancel the hello's write completion on its way back: either way it is no crypto fault.
      EXPECT_TRUE(f.error.kind() == Kind::Disconnected || f.error.kind() == Kind::Transport) << f.error.debug_string();
    } else {
      EXPECT_EQ(f.error.kind(), row.kind) << f.error.debug_string();
    }
    if (row.core) {
      ASSERT_NE(f.error.core_error(), nullptr);
      EXPECT_EQ(f.error.core_error()->kind, *row.core) << f.error.message();
    }
    if (row.kind == Kind::Timeout) {
      EXPECT_EQ(f.error.message(), "Timed out waiting for handshake response");
    }
    EXPECT_EQ(f.clear_cached_chain, row.clears);
    EXPECT_EQ(w.resume_failures.load(), row.clears ? 1u : 0u);
    w.close(a);
  }
}

TEST(HandshakeRunnerTest, CryptoFatalResumeFailureForcesAFullHandshakeNext) {
  Loopback w;
  const auto chain = w.cached_chain();
  cs::HelloFaults not_protobuf;
  not_protobuf.raw_reply = cs::Bytes{0xFF, 0xFF, 0xFF, 0xFF};
  cs::ConnectionPlan plan;
  plan.on_hello = cs::AnswerHello{not_protobuf};
  w.server->plan_next(plan);
  auto failed = w.connect(w.device(chain));
  ASSERT_TRUE(failed.result && !failed.ok());
  EXPECT_TRUE(failed.failure().clear_cached_chain);
  w.close(failed);
  // The record may still hold the chain (the clear command not yet read back): the count alone decides.
  auto next = w.connect(w.device(chain));
  ASSERT_TRUE(next.ok()) << next.describe();
  EXPECT_EQ(next.success().kind, HandshakeKind::Full);
  EXPECT_EQ(w.server_pattern(2), cs::Pattern::XX);
  EXPECT_EQ(w.resume_failures.load(), 0u);
  w.close(next);
}

}  // namespace
}  // namespace orvalis::client

namespace orvalis::client {
namespace {

// A TCP port that accepts connections into its backlog and never answers: the upgrade hangs.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t n = sizeof a;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/chat"; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct ConnectRow {
  const char* name;
  std::string url;  // empty: the stand-in
  cs::HelloAction on_hello;
  std::optional<LifecycleError::Kind> error;
  std::string message;
  // Short only for the step that is meant to run out; the others are long enough for a loaded machine.
  ConnectLimits limits;
};

TEST(ChatConnectionTest, TransportLimitHandshakeAndClose) {
  SilentPort silent;
  const ConnectLimits patient{30s, 30s, 30s};
  const ConnectRow rows[] = {
      {"the stand-in answers", "", cs::AnswerHello{}, std::nullopt, "", patient},
      {"nothing listens", "ws://127.0.0.1:1/ws/chat", cs::AnswerHello{}, LifecycleError::Kind::Transport,
       "failed to open transport", patient},
      {"the upgrade is never answered",
       silent.url(),
       cs::AnswerHello{},
       LifecycleError::Kind::Timeout,
       "transport connect timed out after 300ms",
       {300ms, 30s, 30s}},
      {"the server hello never comes",
       "",
       cs::step::Stall{},
       LifecycleError::Kind::Handshake,
       "Timed out waiting for handshake response",
       {30s, 300ms, 30s}},
  };
  for (const ConnectRow& row : rows) {
    SCOPED_TRACE(row.name);
    Loopback w;
    cs::ConnectionPlan plan;
    plan.on_hello = row.on_hello;
    w.server->plan_next(plan);
    auto factory = velmora_test::transport_factory(row.url.empty() ? w.server->url() : row.url);
    ChatConnectRequest request{w.device(), login_payload(), w.trust(), false, {}, row.limits};
    auto r = w.runtime->block_on(open_chat_connection(w.runtime, *factory, std::move(request), w.resume_failures));
    ASSERT_TRUE(r.has_value()) << "the connect did not finish";
    if (!row.error) {
      ASSERT_TRUE(r->has_value()) << r->error().error.message();
      EXPECT_EQ((*r)->handshake.kind, HandshakeKind::Full);
      EXPECT_TRUE(w.runtime->block_on((*r)->transport->disconnect()));
      continue;
    }
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().error.kind(), *row.error) << r->error().error.debug_string();
    EXPECT_NE(r->error().error.message().find(row.message), std::string::npos) << r->error().error.message();
    if (row.error == LifecycleError::Kind::Handshake) {
      const ClientHandshakeError* h = r->error().error.handshake_error();
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->message(), row.message);
      // The failed handshake's transport was closed: the server sees the connection end.
      auto c = w.server->wait_connection(0, 2s);
      ASSERT_TRUE(c);
      EXPECT_TRUE(c->wait_closed(2s));
    }
  }
}

}  // namespace
}  // namespace orvalis::client
