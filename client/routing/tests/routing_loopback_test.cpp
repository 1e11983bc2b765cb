// The routing road against the stand-in on loopback, over the real WebSocket transport and Noise socket:
// info/query round trips and their end with the connection, transport acknowledgements and the answers to
// unknown stanzas as the server receives them, malformed frames, and a flood of 100,000 stanzas through the
// per-chat queues within their budgets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "message_schema/client_payload.schema.h"
#include "orvalis/connection/chat_connection.h"
#include "orvalis/handlers/vocabulary.h"
#include "orvalis/requests/iq_request.h"
#include "orvalis/routing/ack_handling.h"
#include "orvalis/routing/ack_queue.h"
#include "orvalis/routing/chat_queue.h"
#include "orvalis/routing/incoming.h"
#include "orvalis/routing/stanza_response.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/login_payload.h"
#include "velmora_test/transport_dial.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/stream.h"
#include "zadazi/runtime/asio_runtime.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
namespace noise = zadazi::noise;
using zadazi::binary::Node;
using zadazi::runtime::Task;

using velmora_test::login_payload;
using velmora_test::unix_seconds;

std::vector<zadazi::base::Bytes> one(zadazi::base::Bytes frame) {
  std::vector<zadazi::base::Bytes> v;
  v.push_back(std::move(frame));
  return v;
}

class NoHandler final : public handlers::StanzaHandler {
 public:
  explicit NoHandler(std::string_view tag) : tag_(tag) {}
  std::string_view tag() const noexcept override { return tag_; }
  Task<bool> handle(std::shared_ptr<Client>, SharedReceived, bool&) const override { co_return true; }

 private:
  std::string_view tag_;
};

// The client's side of one connection, with the routing road over its real socket.
class Rig final : public IqLink, public AckLink, public AckContext, public RouteLink, public ChatWorkerLink {
 public:
  std::unique_ptr<cs::ChatServer> server;
  std::shared_ptr<zadazi::runtime::AsioRuntime> runtime;
  std::optional<ChatConnection> conn;
  std::shared_ptr<WaiterTable> table = std::make_shared<WaiterTable>();
  zadazi::iq::RequestIdGenerator ids{"1.2"};
  ScopeSlot scopes;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  OfflineSyncProgress offline;
  InterceptorList interceptors;
  handlers::Router router;
  std::shared_ptr<AckQueue> acks = std::make_shared<AckQueue>();
  zadazi::runtime::AsyncRwLock connection_lock;

  // The inbound queues.
  std::shared_ptr<ByteBudget> chat_budget = std::make_shared<ByteBudget>(kChatByteBudget);
  std::shared_ptr<FlushScope> flush = std::make_shared<FlushScope>();
  std::mutex chats_mutex;
  std::map<std::string, std::pair<std::shared_ptr<ChatChannel>, std::shared_ptr<ByteBudget>>> chats;
  std::atomic<std::uint64_t> processed{0}, refused{0}, overloads{0};
  std::atomic<std::int64_t> peak_held{0};
  std::atomic<bool> reader_done{false};

  Rig() {
    auto s = cs::ChatServer::start({});
    EXPECT_TRUE(s.has_value());
    if (s) server = std::move(*s);
    auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 1});
    EXPECT_TRUE(rt.has_value());
    if (rt) runtime = *rt;
    for (auto tag : handlers::kStanzaHandlerTags) {
      if (tag != "message" && tag != "receipt" && tag != "iq" && tag != "notification" && tag != "ack")
        router.register_handler(std::make_shared<NoHandler>(tag));
    }
  }
  ~Rig() {
    acks->close();
    if (conn && conn->transport) (void)runtime->block_on(conn->transport->disconnect());
    for (int i = 0; i < 400 && conn && !reader_done; ++i) std::this_thread::sleep_for(5ms);
    {
      std::lock_guard lock(chats_mutex);
      for (auto& [chat, entry] : chats) entry.first->close();
    }
    conn.reset();  // its transport's strands go before the runtime that runs them
    if (runtime) runtime->shutdown();
    if (server) server->stop();
  }

  bool connect() {
    noise::CertTrust trust(unix_seconds());
    trust.root_key = server->root_public_key();
    trust.root_serial = server->root_serial();
    auto factory = velmora_test::transport_factory(server->url());
    std::atomic<std::uint32_t> failures{0};
    ChatConnectRequest request{HandshakeDevice{noise::KeyPair::generate(), true, false, std::nullopt, std::nullopt},
                               login_payload(),
                               trust,
                               false,
                               {},
                               {}};
    auto r = runtime->block_on(open_chat_connection(runtime, *factory, std::move(request), failures));
    if (!r || !r->has_value()) return false;
    conn.emplace(std::move(**r));
    scopes.install_fresh();
    runtime->spawn_detached(run_ack_sender(acks, [this]() -> std::shared_ptr<AckLink> {
      return std::shared_ptr<AckLink>(std::shared_ptr<void>(), this);
    }));
    runtime->spawn_detached(read_loop());
    return true;
  }

  Task<void> read_loop() {
    auto& frames = conn->handshake.frames;
    for (;;) {
      if (auto frame = noise::read_noise_frame(frames)) {
        auto plain = conn->handshake.socket->decrypt_frame(std::move(*frame));
        if (!plain) break;
        auto body = zadazi::binary::unpack_frame(*plain);
        if (!body) continue;  // a frame that does not unpack is dropped
        auto node = zadazi::binary::unmarshal_node(body->span());
        if (!node) continue;  // nor does one that does not decode stop the connection
        // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
        ReceivedNode received{node->to_owned(), *body};
        auto scope = scopes.current();
        co_await process_incoming_node(*this, std::move(received), std::move(scope));
        continue;
      }
      auto ev = co_await conn->events->next();
      if (!ev || std::holds_alternative<transport::Disconnected>(*ev)) break;
      if (auto* d = std::get_if<transport::DataReceived>(&*ev)) frames.append(std::move(d->data));
    }
    scopes.retire_current();  // every wait of this connection ends with it
    reader_done = true;
  }

  std::shared_ptr<cs::Connection> server_side() {
    auto c = server->wait_connection(0, 2s);
    if (c) {
      EXPECT_TRUE(c->wait_established(2s));
    }
    return c;
  }

  template <typename T>
  T run(Task<T> task) {
    auto r =
        runtime->block_on(zadazi::runtime::runtime_timeout(*runtime, std::chrono::nanoseconds(30s), std::move(task)));
    EXPECT_TRUE(r && r->has_value());
    return std::move(**r);
  }

  // IqLink
  zadazi::runtime::Runtime& iq_runtime() override { return *runtime; }
  const std::shared_ptr<WaiterTable>& iq_waiters() override { return table; }
  const zadazi::iq::RequestIdGenerator& iq_request_ids() override { return ids; }
  ScopeRef iq_current_scope() override { return scopes.current(); }
  bool iq_has_live_connection() override { return conn && !reader_done; }
  Task<SendResult> iq_send_node(Node node) override {
    auto frame = zadazi::binary::marshal_node_bytes(node);
    if (!frame) co_return std::unexpected(ClientError::not_connected());
    auto written = co_await write_frames(*conn->handshake.socket, one(std::move(*frame)));
    if (written[0]) co_return std::unexpected(ClientError::not_connected());
    co_return SendResult{};
  }
  Task<SendResult> iq_send_encoded(zadazi::base::Bytes) override { co_return SendResult{}; }

  // AckLink
  zadazi::runtime::Runtime& ack_runtime() override { return *runtime; }
  bool ack_expected_disconnect() override { return false; }
  bool ack_logged_in() override { return true; }
  bool ack_direct_mode() override { return false; }
  std::optional<std::shared_ptr<void>> ack_try_read_guard() override {
    auto g = connection_lock.try_read();
    if (!g) return std::nullopt;
    return std::shared_ptr<void>(std::make_shared<zadazi::runtime::ReadGuard>(std::move(*g)));
  }
  std::optional<zadazi::binary::Jid> ack_own_device() override {
    return zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn, 0, 7);
  }
  AckQueue& ack_queue() override { return *acks; }
  void ack_inbound_overload(const ScopeRef&) override { ++overloads; }
  Task<std::expected<FrameOutcomes, ClientError>> ack_write(std::vector<zadazi::base::Bytes> frames) override {
    co_return co_await write_frames(*conn->handshake.socket, std::move(frames));
  }

  // AckContext
  WaiterTable& ack_waiters() override { return *table; }
  bool wants_message_ack_events() override { return false; }
  void publish_message_ack(MessageAckEvent) override {}
  void refresh_lid(const zadazi::binary::Jid&) override {}
  std::uint64_t current_generation() override { return generation->load(); }
  void start_phash_repair(PhashCheck, std::optional<std::string>, std::string) override {}

  // RouteLink
  zadazi::runtime::Runtime& route_runtime() override { return *runtime; }
  std::shared_ptr<const std::atomic<std::uint64_t>> route_generation_cell() override { return generation; }
  bool route_raw_stanzas() override { return false; }
  void route_publish_raw(const SharedReceived&) override {}
  bool route_expected_disconnect() override { return false; }
  void route_notify_connection_shutdown() override {}
  bool route_has_node_waiters() override { return false; }
  void route_notify_node_waiters(const SharedNode&) override {}
  WaiterTable& route_waiters() override { return *table; }
  AckContext& route_acks() override { return *this; }
  std::uint8_t route_group_notification_mode() override { return 0; }
  OfflineSyncProgress& route_offline() override { return offline; }
  const InterceptorList& route_interceptors() override { return interceptors; }
  const handlers::Router& route_router() override { return router; }
  std::shared_ptr<Client> route_client() override { return nullptr; }
  Task<void> route_handle_message(SharedReceived stanza, bool& withhold_ack) override {
    const std::string chat(stanza->node.attr("from")->as_str().view());
    std::shared_ptr<ChatChannel> channel;
    std::shared_ptr<ByteBudget> per_chat;
    {
      std::lock_guard lock(chats_mutex);
      auto& entry = chats[chat];
      if (!entry.first) {
        entry = {std::make_shared<ChatChannel>(), std::make_shared<ByteBudget>(kPerChatByteBudget)};
        runtime->spawn_detached(run_chat_message_worker(*this, entry.first, 1));
      }
      channel = entry.first;
      per_chat = entry.second;
    }
    ChatQueueHandle handle(channel, per_chat, chat_budget, flush);
    auto out = co_await handle.enqueue_with_retry(std::move(stanza), scopes.current(), nullptr, *runtime);
    const auto held = kChatByteBudget - chat_budget->left();
    auto peak = peak_held.load();
    while (held > peak && !peak_held.compare_exchange_weak(peak, held)) {
    }
    if (out.kind != EnqueueOutcome::Kind::Queued) {
      ++refused;
      withhold_ack = true;
    }
  }
  Task<void> route_handle_iq(SharedReceived) override { co_return; }
  void route_handle_receipt(SharedReceived) override {}
  Task<NotificationCapture> route_capture_notification(SharedReceived) override { co_return NotificationCapture{}; }
  Task<bool> route_handle_notification(SharedReceived, bool&) override { co_return true; }
  void route_send_ack_for_stanza(const SharedReceived& stanza) override {
    auto frame = encode_transport_ack(stanza->node, ack_own_device(), false);
    if (!frame) return;
    runtime->spawn_detached([](Rig& r, zadazi::base::Bytes f) -> Task<void> {
      (void)co_await write_frames(*r.conn->handshake.socket, one(std::move(f)));
    }(*this, std::move(*frame)));
  }
  Task<void> route_queue_transport_ack(SharedReceived stanza, ScopeRef scope) override {
    co_await queue_transport_ack(*this, std::move(stanza), std::move(scope));
  }
  void route_note_offline_item(std::uint64_t, bool) override {}
  void route_release_offline_item(std::uint64_t) override {}

  // ChatWorkerLink
  zadazi::runtime::Runtime& chat_runtime() override { return *runtime; }
  std::uint64_t chat_current_generation() override { return generation->load(); }
  Task<void> chat_route_notification(const ChatQueueItem&) override { co_return; }
  Task<void> chat_handle_message(const ChatQueueItem&) override {
    ++processed;
    co_return;
  }
};

zadazi::iq::InfoQuery query(std::string_view ns, std::vector<Node> children = {}) {
  return zadazi::iq::InfoQuery::new_get(ns, zadazi::iq::server_address(), std::move(children));
}

TEST(RoutingLoopbackTest, InfoQueryRoundTripsThroughTheStandIn) {
  Rig rig;
  rig.server->add_handler(cs::match_iq("get", "test:error"), [](cs::Exchange& ex, const cs::Node& q) {
    ex.send(cs::iq_error(q, 429, "rate-overlimit"));
    return cs::Handled::Consumed;
  });
  ASSERT_TRUE(rig.connect());
  auto ping = rig.run(send_iq(rig, query("w:p", {Node("ping")})));
  ASSERT_TRUE(ping.has_value()) << ping.error().message();
  EXPECT_EQ((*ping)->attr("type")->as_str().view(), "result");
  EXPECT_EQ((*ping)->attr("id")->as_str().view(), "1.2-0");

  auto refused = rig.run(send_iq(rig, query("test:error")));
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(refused.error().kind(), IqError::Kind::ServerError);
  EXPECT_EQ(refused.error().server_error()->code, 429);
  auto raw = rig.run(send_iq(rig, query("test:error"), IqResponseMode::Raw));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ((*raw)->attr("type")->as_str().view(), "error");
  EXPECT_EQ(rig.table->size(), 0u);
}

TEST(RoutingLoopbackTest, AWaitEndsWithItsConnection) {
  Rig rig;
  ASSERT_TRUE(rig.connect());
  auto server = rig.server_side();
  ASSERT_TRUE(server);
  std::optional<IqResult> out;
  std::atomic<bool> done{false};
  rig.runtime->spawn_detached([](Rig& r, std::optional<IqResult>& o, std::atomic<bool>& d) -> Task<void> {
    o.emplace(co_await send_iq(r, query("test:silent")));  // nobody answers: 75 s unless the connection ends
    d = true;
  }(rig, out, done));
  ASSERT_TRUE(server->expect(cs::match_iq("get", "test:silent"), 2s));
  EXPECT_EQ(rig.table->size(), 1u);
  const auto dropped_at = std::chrono::steady_clock::now();
  server->drop();
  while (!done && std::chrono::steady_clock::now() - dropped_at < 10s) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 10s);
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind(), IqError::Kind::NotConnected);
  EXPECT_EQ(rig.table->size(), 0u);
  // Nothing new starts on the ended connection.
  auto late = rig.run(send_iq(rig, query("w:p", {Node("ping")})));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), IqError::Kind::NotConnected);
}

TEST(RoutingLoopbackTest, TheServerGetsItsAcknowledgementsAndMalformedFramesAreSurvived) {
  Rig rig;
  ASSERT_TRUE(rig.connect());
  auto server = rig.server_side();
  ASSERT_TRUE(server);
  server->send(
      cs::Node("receipt",
               {{"id", std::string("R1")}, {"from", std::string("1@s.whatsapp.net")}, {"type", std::string("read")}}));
  auto ack = server->expect(cs::match("ack", {{"class", "receipt"}, {"id", "R1"}}), 5s);
  ASSERT_TRUE(ack);
  server->run(cs::step::Undecodable{});
  server->run(cs::step::Undecodable{{0x02, 0x01, 0x02, 0x03}});  // "compressed" bytes that do not inflate
  server->send(cs::Node("bogus", {{"id", std::string("U1")}, {"from", std::string("1@s.whatsapp.net")}}));
  auto answered = server->expect(cs::match("ack", {{"class", "bogus"}, {"id", "U1"}}), 5s);
  ASSERT_TRUE(answered);
  server->send(cs::Node("error", {{"id", std::string("E1")}}));  // no from: not answered
  server->send(
      cs::Node("notification",
               {{"id", std::string("N1")}, {"from", std::string("s.whatsapp.net")}, {"type", std::string("encrypt")}}));
  auto notification_ack = server->expect(cs::match("ack", {{"class", "notification"}, {"id", "N1"}}), 5s);
  ASSERT_TRUE(notification_ack);
  EXPECT_FALSE(notification_ack->attrs.empty());
  for (const auto& n : server->received()) {
    if (n.tag != "ack") continue;
    const auto id = std::find_if(n.attrs.begin(), n.attrs.end(), [](const auto& a) { return a.first == "id"; });
    ASSERT_NE(id, n.attrs.end());
    EXPECT_NE(std::get<std::string>(id->second), "E1");
  }
  EXPECT_FALSE(rig.reader_done);
}

TEST(RoutingLoopbackTest, FloodOfAHundredThousandStanzasStaysWithinTheBudgets) {
  Rig rig;
  ASSERT_TRUE(rig.connect());
  auto server = rig.server_side();
  ASSERT_TRUE(server);
  constexpr int kTotal = 100'000, kChats = 10, kBatch = 1000;
  for (int sent = 0; sent < kTotal; sent += kBatch) {
    std::vector<cs::Node> batch;
    batch.reserve(kBatch);
    for (int i = sent; i < sent + kBatch; ++i) {
      batch.emplace_back("message", std::vector<std::pair<std::string, cs::Value>>{
                                        {"id", std::to_string(i)},
                                        {"from", std::to_string(1000 + i % kChats) + "@s.whatsapp.net"},
                                        {"type", std::string("text")}});
    }
    ASSERT_TRUE(server->run(cs::step::SendBatch{std::move(batch)}).ok);
  }
  const auto start = std::chrono::steady_clock::now();
  while (rig.processed + rig.refused < static_cast<std::uint64_t>(kTotal) &&
         std::chrono::steady_clock::now() - start < 120s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.processed + rig.refused, static_cast<std::uint64_t>(kTotal));
  EXPECT_LE(rig.peak_held.load(), kChatByteBudget);
  EXPECT_LE(rig.peak_held.load(), static_cast<std::int64_t>(kChats * kChatQueueItems * kMinCharge));
  std::string hwm = "?";
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::string_view(line).starts_with("VmHWM:")) hwm = std::string(line + 6, std::strlen(line + 6) - 1);
    std::fclose(f);
  }
  std::printf(
      "loopback flood: processed %llu, refused %llu, peak held by the chat queues %lld bytes, process peak RSS %s\n",
      static_cast<unsigned long long>(rig.processed.load()), static_cast<unsigned long long>(rig.refused.load()),
      static_cast<long long>(rig.peak_held.load()), hwm.c_str());
}

}  // namespace
}  // namespace orvalis::client
