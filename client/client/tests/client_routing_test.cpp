// The routing members inside a real Client: the handler table the client builds, a request without a
// connection, and the connection scope that ends with the connection's token.
#include <gtest/gtest.h>
#include <orvalis/persistence/persistence_manager.h>

#include <set>
#include <thread>

#include "internal/client_members.h"
#include "orvalis/client/phash_repair.h"
#include "internal/snapshot_drainer_end.h"
#include "orvalis/client/client.h"
#include "orvalis/client/inbound_durability.h"
#include "orvalis/client/node_waiters.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/handlers/vocabulary.h"
#include "orvalis/http/http_client.h"
#include "orvalis/persistence/snapshot_recovery_queue.h"
#include "orvalis/transport/transport.h"
#include "platform/log/testing.h"
#include "quiet_durability.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/runtime/cancel_token.h"
#include "zadazi/runtime/test_runtime.h"

namespace orvalis::client {
namespace {

using zadazi::runtime::Task;
template <typename T>
using StoreTask = store::StoreTask<T>;

class NullStore final : public store::DeviceBackend {
 public:
  StoreTask<void> save_device_data(const store::Device&) const override { co_return store::StoreResult<void>{}; }
  StoreTask<std::optional<store::Device>> load_device_data() const override { co_return std::nullopt; }
  StoreTask<bool> device_exists() const override { co_return false; }
  StoreTask<std::int32_t> create_new_device(const store::Device& /*fresh*/) const override { co_return 1; }
  StoreTask<void> create_snapshot(std::string_view, std::optional<std::string_view>) const override {
    co_return store::StoreResult<void>{};
  }
  StoreTask<store::DatabaseStats> database_stats() const override { co_return store::DatabaseStats{}; }
  StoreTask<void> maintenance() const override { co_return store::StoreResult<void>{}; }
};

class NoTransport final : public transport::TransportFactory {
 public:
  boost::asio::awaitable<std::expected<transport::Connection, transport::TransportError>> create() override {
    co_return std::unexpected(transport::TransportError{});
  }
};

class NoHttp final : public http::HttpClient {
 public:
  Task<std::expected<http::HttpResponse, http::HttpError>> execute(http::HttpRequest) override {
    co_return std::unexpected(http::HttpError{"offline"});
  }
};

struct Fixture {
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  std::shared_ptr<Client> client;
  Fixture() {
    auto persistence =
        persistence::PersistenceManager::create(std::make_shared<NullStore>(), persistence::DeviceRecord{}, *rt);
    client =
        Client::create(ClientServices{rt, persistence, std::make_shared<NoTransport>(), std::make_shared<NoHttp>()});
  }
};

TEST(ClientRoutingTest, TheClientFillsTheHandlerTableInOrder) {
  Fixture f;
  const auto& router = f.client->routing().router;
  EXPECT_EQ(router.tags(),
            std::vector<std::string_view>(handlers::kStanzaHandlerTags.begin(), handlers::kStanzaHandlerTags.end()));
  EXPECT_EQ(router.get("Message"), nullptr);
}

TEST(ClientRoutingTest, ARequestWithoutAConnectionFailsAtOnce) {
  Fixture f;
  auto out = f.rt->run(send_iq(*f.client, zadazi::iq::InfoQuery::new_get("w:p", zadazi::iq::server_address(), {})));
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind(), IqError::Kind::NotConnected);
  EXPECT_EQ(f.client->routing().waiters->size(), 0u);
}

TEST(ClientRoutingTest, TheScopeEndsWithItsConnection) {
  Fixture f;
  auto& routing = f.client->routing();
  auto first = routing.current_scope();
  EXPECT_EQ(routing.current_scope(), first);
  f.client->notify_connection_shutdown();  // cancels the connection's token
  f.rt->run_until_idle();
  EXPECT_TRUE(first->is_retired());
  f.client->reset_connection_token();
  auto second = routing.current_scope();
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->is_retired());
  // A newer connection generation ends it too.
  f.client->lifecycle().advance_generation();
  auto third = routing.current_scope();
  EXPECT_TRUE(second->is_retired());
  EXPECT_FALSE(third->is_retired());
}

TEST(ClientRoutingTest, ANewConnectionTokenCancelsTheOldOne) {
  Fixture f;
  auto old = f.client->connection_token();
  auto scope = f.client->routing().current_scope();
  f.client->reset_connection_token();
  // Work of the previous connection that never saw a shutdown is told to stop all the same.
  EXPECT_TRUE(old.is_cancelled());
  EXPECT_FALSE(f.client->connection_token().is_cancelled());
  f.rt->run_until_idle();
  EXPECT_TRUE(scope->is_retired());
  EXPECT_FALSE(f.client->routing().current_scope()->is_retired());
}

TEST(ClientRoutingTest, AStreamEndReachesTheConnection) {
  Fixture f;
  auto scope = f.client->routing().current_scope();
  EXPECT_TRUE(f.rt->run(process_incoming_node(*f.client, zadazi::binary::Node("xmlstreamend"))));
  f.rt->run_until_idle();
  EXPECT_TRUE(f.client->connection_token().is_cancelled());
  EXPECT_TRUE(scope->is_retired());
}

TEST(ClientRoutingTest, AnOverloadDrainsThroughTheInstalledStepsOncePerConnection) {
  Fixture f;
  auto& routing = f.client->routing();
  std::vector<std::string> steps;
  routing.hooks.drain_commit.set([&] { steps.emplace_back("commit"); });
  routing.hooks.cancel_background.set([&] { steps.emplace_back("cancel"); });
  auto scope = routing.current_scope();
  routing.ack_link().ack_inbound_overload(scope);
  routing.ack_link().ack_inbound_overload(scope);  // the same connection: one drain
  f.rt->run_until_idle();
  EXPECT_EQ(steps, (std::vector<std::string>{"commit", "cancel"}));
  EXPECT_TRUE(routing.inbound.flush->closed());
  EXPECT_TRUE(f.client->connection_token().is_cancelled());
  EXPECT_TRUE(scope->is_retired());
}

// A receive-path batch holding `entries` decrypted messages; notes what the connection's token was when
// the batch was committed.
class HeldBatch final : public testing::QuietDurability {
 public:
  explicit HeldBatch(Client& c, std::size_t n) : client(c), entries(n) {}
  Client& client;
  std::size_t entries;
  std::vector<std::size_t> committed;
  bool token_cancelled_at_commit = false;

  std::uint64_t batch_counter() const override { return committed.size(); }
  TakenEntries take_uncommitted() override { return {nullptr, std::exchange(entries, 0), true}; }
  bool has_uncommitted() const override { return entries > 0; }
  Task<bool> commit(TakenEntries taken) override {
    committed.push_back(taken.count);
    token_cancelled_at_commit = client.connection_token().is_cancelled();
    co_return true;
  }
};

TEST(ClientRoutingTest, AnOverloadCommitsTheDecryptedBatchBeforeItCancelsTheConnection) {
  Fixture f;
  auto& routing = f.client->routing();
  auto batch = std::make_shared<HeldBatch>(*f.client, 3);
  install_inbound_durability(*f.client, batch);
  auto scope = routing.current_scope();
  routing.ack_link().ack_inbound_overload(scope);
  f.rt->run_until_idle();
  EXPECT_EQ(batch->committed, (std::vector<std::size_t>{3}));
  EXPECT_FALSE(batch->token_cancelled_at_commit);
  EXPECT_TRUE(f.client->connection_token().is_cancelled());
  EXPECT_TRUE(scope->is_retired());

  // A connection retired while the queued stanzas settle commits nothing.
  Fixture g;
  auto& other = g.client->routing();
  auto untouched = std::make_shared<HeldBatch>(*g.client, 2);
  install_inbound_durability(*g.client, untouched);
  auto hold = other.inbound.flush->try_hold();
  ASSERT_TRUE(hold);
  other.ack_link().ack_inbound_overload(other.current_scope());
  g.rt->run_until_idle();
  g.client->connection_token().cancel();
  g.rt->run_until_idle();
  hold->release();
  g.rt->run_until_idle();
  EXPECT_TRUE(untouched->committed.empty());
  EXPECT_EQ(untouched->entries, 2u);
}

// What the installed repair saw; each repair waits until its connection ends (or `release` is raised).
struct Repairs {
  std::vector<PhashRepair> seen;
  int ended = 0;
  int dropped = 0;
  zadazi::runtime::Event release;
};

Task<void> repair_body(Repairs* r, PhashRepair repair) {
  struct Dropped {
    Repairs* r;
    bool done = false;
    ~Dropped() {
      if (!done) ++r->dropped;
    }
  } guard{r};
  r->seen.push_back(std::move(repair));
  auto listener = r->release.listen();
  co_await listener.wait();
  guard.done = true;
  ++r->ended;
}

std::shared_ptr<const zadazi::binary::Node> phash_ack(std::string_view id, std::string_view phash) {
  return std::make_shared<const zadazi::binary::Node>(zadazi::binary::NodeBuilder("ack")
                                                          .attr_str_core("id", id)
                                                          .attr_str_core("class", "message")
                                                          .attr_str_core("phash", phash)
                                                          .build());
}

TEST(ClientRoutingTest, AContradictedParticipantHashStartsOneRepairPerMessageUntilItsConnectionEnds) {
  Fixture f;
  auto& routing = f.client->routing();
  Repairs r;
  routing.hooks.phash_fallback.set(
      [&r](std::shared_ptr<Client>, PhashRepair repair) { return repair_body(&r, std::move(repair)); });
  const std::uint64_t generation = f.client->lifecycle().generation_cell()->load();
  auto ack_with = [&](std::string_view id, std::optional<std::uint64_t> bound, std::string_view phash) {
    ASSERT_NE(routing.waiters->insert_if_absent(std::string(id), PhashCheck{"2:abc", bound, nullptr, "g1@g.us"}), 0u);
    resolve_ack_waiter(routing.ack_context(), phash_ack(id, phash));
    f.rt->run_until_idle();
  };

  ack_with("m1", generation, "2:xyz");
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].ack_id, std::optional<std::string>("m1"));
  EXPECT_EQ(r.seen[0].server_phash, "2:xyz");
  EXPECT_EQ(r.seen[0].check.chat, "g1@g.us");
  EXPECT_EQ(r.seen[0].generation, generation);
  EXPECT_FALSE(r.seen[0].cancel.is_cancelled());
  ASSERT_NE(r.seen[0].signal, nullptr);
  EXPECT_EQ(routing.phash_repairs->size(), 1u);

  // The same chat and message again: the repair in flight is signalled, no second one starts.
  ack_with("m1", generation, "2:uvw");
  EXPECT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].signal->raised.load(), 1u);
  // A matching hash starts nothing; a check not bound to its connection is repaired without a record.
  ack_with("m2", generation, "2:abc");
  EXPECT_EQ(r.seen.size(), 1u);
  ack_with("m3", std::nullopt, "2:xyz");
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[1].signal, nullptr);
  EXPECT_EQ(routing.phash_repairs->size(), 1u);

  // The connection ends: both repairs are dropped and the record goes with them.
  f.client->notify_connection_shutdown();
  f.rt->run_until_idle();
  EXPECT_EQ(r.dropped, 2);
  EXPECT_EQ(r.ended, 0);
  EXPECT_EQ(routing.phash_repairs->size(), 0u);
  EXPECT_TRUE(r.seen[0].cancel.is_cancelled());

  // On the next connection a finished repair removes its record, and the key is free again.
  f.client->reset_connection_token();
  ack_with("m4", f.client->lifecycle().generation_cell()->load(), "2:xyz");
  ASSERT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(routing.phash_repairs->size(), 1u);
  r.release.notify_all();
  f.rt->run_until_idle();
  EXPECT_EQ(r.ended, 1);
  EXPECT_EQ(routing.phash_repairs->size(), 0u);
}

// The drainer's queue and the app-state side, recorded.
struct QueuedReplies final : SnapshotDrainerState {
  std::size_t queued = 0;
  std::size_t drop_queued_replies() override { return std::exchange(queued, 0); }
};
struct SyncRecorder final : persistence::SnapshotRecoveryHost {
  std::vector<zadazi::appstate::WAPatchName> synced;
  Task<void> answer_snapshot_recovery(persistence::SnapshotRecovery) override { co_return; }
  void spawn_app_state_task(zadazi::appstate::WAPatchName name) override { synced.push_back(name); }
};

TEST(ClientRoutingTest, ASnapshotDrainerThatEndsEarlyDropsItsRepliesAndResyncsUnlessTheClientIsGoing) {
  using zadazi::appstate::WAPatchName;
  const std::vector<WAPatchName> resynced{WAPatchName::RegularLow, WAPatchName::RegularHigh, WAPatchName::Regular,
                                          WAPatchName::CriticalUnblockLow};
  enum class Going { No, ConnectionEnded, ShuttingDown };
  for (const Going going : {Going::No, Going::ConnectionEnded, Going::ShuttingDown}) {
    SCOPED_TRACE(static_cast<int>(going));
    Fixture f;
    if (going == Going::ConnectionEnded) f.client->notify_connection_shutdown();
    if (going == Going::ShuttingDown) f.client->shutdown_signal()->begin();
    f.rt->run_until_idle();
    QueuedReplies state;
    state.queued = 3;
    SyncRecorder host;
    end_snapshot_recovery_drainer(*f.client, state, host);
    EXPECT_EQ(state.queued, 0u);  // dropped in every case
    EXPECT_EQ(host.synced, going == Going::No ? resynced : std::vector<WAPatchName>{});
  }
}

TEST(ClientRoutingTest, ShardLocksAreMadeOnceAndKeepAKeyOnItsShard) {
  Fixture f;
  auto& routing = f.client->routing();
  // Concurrent first uses see the one set of shards.
  std::vector<const KeyedShards*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&routing, &slot] { slot = &routing.keyed_shards(); });
  for (auto& t : threads) t.join();
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  const KeyedShards& shards = routing.keyed_shards();
  EXPECT_EQ(&shards, seen[0]);
  EXPECT_EQ(shards.shard("15551230000@s.whatsapp.net"), shards.shard("15551230000@s.whatsapp.net"));
  std::set<std::size_t> used;
  for (int i = 0; i < 1000; ++i) used.insert(shards.index_of("user-" + std::to_string(i)));
  EXPECT_EQ(used.size(), kKeyedShardCount);
  // A held shard holds every key on it, and no other shard.
  auto guard = shards.shard("a")->try_lock();
  ASSERT_TRUE(guard);
  for (int i = 0; i < 100; ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(shards.shard(key)->is_locked(), shards.index_of(key) == shards.index_of("a")) << key;
  }
  // The log digest key is drawn once per process.
  const auto& key = log_digest_key();
  EXPECT_EQ(&key, &log_digest_key());
  EXPECT_NE(key, (std::array<std::uint8_t, 32>{}));
}

using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;

// The stanza a receiver got: its id, "dropped", or "" while nothing came.
std::string got(zadazi::runtime::OneshotReceiver<SharedNode>& rx) {
  auto r = rx.try_receive();
  if (!r) return "";
  if (!*r) return "dropped";
  const auto* id = (**r)->attr("id");
  return id ? std::string(id->as_str().view()) : "?";
}

TEST(NodeWaiterTest, FiltersMatchTagAndAttributes) {
  struct Case {
    const char* name;
    NodeFilter filter;
    Node node;
    bool matches;
  } cases[] = {
      {"absent type wanted, none",
       {"iq", {{"type", std::nullopt}}},
       NodeBuilder("iq").attr_str_core("id", "a").build(),
       true},
      {"absent type wanted, present",
       {"iq", {{"type", std::nullopt}}},
       NodeBuilder("iq").attr_str_core("id", "a").attr_str_core("type", "get").build(),
       false},
      {"value",
       {"notification", {{"type", "devices"}}},
       NodeBuilder("notification").attr_str_core("id", "a").attr_str_core("type", "devices").build(),
       true},
      {"other value",
       {"notification", {{"type", "devices"}}},
       NodeBuilder("notification").attr_str_core("id", "a").attr_str_core("type", "encrypt").build(),
       false},
      {"other tag", {"iq", {}}, NodeBuilder("ack").attr_str_core("id", "a").build(), false},
  };
  for (auto& c : cases) {
    NodeWaiterList list;
    auto rx = list.add(c.filter);
    EXPECT_EQ(list.size(), 1u) << c.name;
    list.notify(std::make_shared<const Node>(c.node));
    EXPECT_EQ(got(rx), c.matches ? "a" : "") << c.name;
    EXPECT_EQ(list.size(), c.matches ? 0u : 1u) << c.name;
  }
}

TEST(NodeWaiterTest, EveryMatchingWaiterIsServedOnceAndClearingDropsTheRest) {
  NodeWaiterList list;
  auto a = list.add({"receipt", {}});
  auto b = list.add({"receipt", {}});
  auto other = list.add({"ack", {}});
  list.notify(std::make_shared<const Node>(NodeBuilder("receipt").attr_str_core("id", "r1").build()));
  list.notify(std::make_shared<const Node>(NodeBuilder("receipt").attr_str_core("id", "r2").build()));
  EXPECT_EQ(got(a), "r1");
  EXPECT_EQ(got(b), "r1");
  EXPECT_EQ(got(other), "");
  EXPECT_EQ(list.size(), 1u);
  list.clear();
  EXPECT_EQ(got(other), "dropped");
  EXPECT_TRUE(list.empty());
}

TEST(NodeWaiterTest, TheClientServesReceivedAndSentWaiters) {
  Fixture f;
  auto& routing = f.client->routing();
  auto received = routing.received_nodes.add({"notification", {{"type", "picture"}}});
  auto sent = routing.sent_nodes.add({"presence", {}});
  const auto notification =
      NodeBuilder("notification").attr_str_core("id", "n1").attr_str_core("type", "picture").build();
  EXPECT_TRUE(f.rt->run(process_incoming_node(*f.client, notification)));
  EXPECT_EQ(got(received), "n1");
  // Served before the socket is needed: without a connection the send fails, the waiter has its stanza.
  auto out = f.rt->run(f.client->send_node(NodeBuilder("presence").attr_str_core("id", "p1").build()));
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
  EXPECT_EQ(got(sent), "p1");
  // An unencodable stanza still reaches its waiter, and fails as a marshalling error.
  auto bad = routing.sent_nodes.add({"message", {}});
  const auto unencodable = NodeBuilder("message")
                               .attr_str_core("id", "m1")
                               .attr_to(zadazi::binary::Jid("1555", zadazi::binary::JidServer::Pn, 0, 300))
                               .build();
  auto failed = f.rt->run(f.client->send_node(unencodable));
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_NE(failed->error().message().find("marshal"), std::string::npos) << failed->error().message();
  EXPECT_EQ(got(bad), "m1");
  // A connection's cleanup drops the sent-stanza waiters.
  auto pending = routing.sent_nodes.add({"iq", {}});
  on_connection_cleanup(*f.client);
  EXPECT_EQ(got(pending), "dropped");
  EXPECT_TRUE(routing.sent_nodes.empty());
}

// The app-state processor is made once, by the installed factory, over the client's store and runtime;
// concurrent first uses see the one processor and the debug line is written once. Without a factory
// nothing is made (and nothing logged), so a factory installed later still makes it.
TEST(ClientRoutingTest, TheAppStateProcessorIsMadeOnceByItsFactory) {
  Fixture f;
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Debug);
  EXPECT_EQ(app_state_processor(*f.client), nullptr);
  std::atomic<int> made{0};
  zadazi::runtime::Runtime* seen_runtime = nullptr;
  install_app_state_processor_factory(
      *f.client, [&](std::shared_ptr<const store::Backend>, std::shared_ptr<zadazi::runtime::Runtime> rt) {
        ++made;
        seen_runtime = rt.get();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // lets the other first uses arrive
        return std::make_shared<AppStateProcessor>();
      });
  std::vector<std::shared_ptr<AppStateProcessor>> seen(4);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&f, &slot] { slot = app_state_processor(*f.client); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto& p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(app_state_processor(*f.client), seen[0]);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(seen_runtime, f.rt.get());
  int lines = 0;
  for (const auto& r : logger.take()) {
    if (r.message == "Initializing AppStateProcessor for the first time.") {
      ++lines;
      EXPECT_EQ(r.target, "orvalis::client::app_state");
    }
  }
  EXPECT_EQ(lines, 1);
}

struct Decrypted final : DecryptedMessage {
  explicit Decrypted(int n) : number(n) {}
  int number;
};

// The dispatch channel's first use spawns the one dispatch with the receiving end; every use sends into the
// same channel, in order, and the dispatch ends when the client goes.
TEST(ClientRoutingTest, TheDecryptedMessageDispatchIsSpawnedOnceAndFedInOrder) {
  Fixture f;
  auto got = std::make_shared<std::vector<int>>();
  auto started = std::make_shared<int>(0);
  auto ended = std::make_shared<bool>(false);
  install_decrypted_dispatch(*f.client,
                             [got, started, ended](std::weak_ptr<Client>, DecryptedReceiver rx) -> Task<void> {
                               ++*started;
                               for (;;) {
                                 auto next = co_await rx.receive();
                                 if (!next) break;
                                 got->push_back(static_cast<const Decrypted&>(**next).number);
                               }
                               *ended = true;
                             });
  for (int i = 1; i <= 3; ++i) {
    auto sent = decrypted_dispatch(*f.client).try_send(std::make_shared<Decrypted>(i));
    EXPECT_TRUE(sent.has_value());
  }
  f.rt->run_until_idle();
  EXPECT_EQ(*started, 1);
  EXPECT_EQ(*got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(decrypted_dispatch(*f.client).try_send(std::make_shared<Decrypted>(4)).has_value());
  f.rt->run_until_idle();
  EXPECT_EQ(*started, 1) << "a later use spawned a second dispatch";
  EXPECT_EQ(got->back(), 4);
  f.client.reset();
  f.rt->run_until_idle();
  EXPECT_TRUE(*ended) << "the dispatch outlived its client";
}

TEST(ClientRoutingTest, WithoutAnInstalledDispatchDecryptedMessagesAreDropped) {
  Fixture f;
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Debug);
  auto message = std::make_shared<Decrypted>(7);
  std::weak_ptr<Decrypted> weak = message;
  EXPECT_TRUE(decrypted_dispatch(*f.client).try_send(std::move(message)).has_value());
  f.rt->run_until_idle();
  EXPECT_TRUE(weak.expired());
  bool logged = false;
  for (const auto& r : logger.take())
    logged |= r.message == "No dispatch of decrypted messages is installed; dropping one";
  EXPECT_TRUE(logged);
}

TEST(ClientRoutingTest, ThePeerDataOperationStateStartsEmptyAndIsTheClientsOwn) {
  Fixture f;
  Fixture other;
  PdoState& state = pdo_state(*f.client);
  EXPECT_EQ(&state, &pdo_state(*f.client));
  EXPECT_NE(&state, &pdo_state(*other.client));
  EXPECT_EQ(state.outstanding(), 0u);
  state.add("3EB0AA");
  state.add("3EB0BB");
  EXPECT_TRUE(state.take("3EB0AA"));
  EXPECT_FALSE(state.take("3EB0AA")) << "an answer is matched once";
  EXPECT_EQ(pdo_state(*f.client).outstanding(), 1u);
  EXPECT_EQ(pdo_state(*other.client).outstanding(), 0u);
}

// A received message stanza as the connection hands it on: its node and the frame it was decoded from.
SharedReceived received_message(std::string_view id) {
  auto node = NodeBuilder("message").attr_str_core("id", id).attr_str_core("from", "123@s.whatsapp.net").build();
  auto framed = zadazi::binary::marshal_node(node);
  EXPECT_TRUE(framed.has_value());
  std::vector<std::uint8_t> body(framed->begin() + 1, framed->end());  // without the flag byte
  return std::make_shared<const ReceivedNode>(
      ReceivedNode{std::move(node), zadazi::base::Bytes::from_vector(std::move(body))});
}

// The intentional disconnect closes the inbound queue last: what the chats' queues still held is dropped
// with its budgets and holds (left for the server to redeliver), and no stanza is admitted afterwards.
TEST(ClientRoutingTest, ADisconnectClosesTheInboundQueueAndDropsWhatItHeld) {
  Fixture f;
  auto& routing = f.client->routing();
  auto scope = routing.current_scope();
  const auto budget = routing.inbound.chat_budget->left();
  auto queue = routing.chat_queue("123@s.whatsapp.net");
  ASSERT_EQ(queue.try_enqueue(received_message("A1"), scope, nullptr).kind, EnqueueOutcome::Kind::Queued);
  ASSERT_EQ(queue.try_enqueue(received_message("A2"), scope, nullptr).kind, EnqueueOutcome::Kind::Queued);
  EXPECT_EQ(queue.channel()->size(), 2u);
  EXPECT_EQ(routing.inbound.flush->running(), 2u);
  EXPECT_LT(routing.inbound.chat_budget->left(), budget);

  bool ended = false;
  f.rt->spawn_detached([](std::shared_ptr<Client> c, bool* done) -> Task<void> {
    (void)co_await c->disconnect();
    *done = true;
  }(f.client, &ended));
  for (int i = 0; i < 40 && !ended; ++i) f.rt->advance(std::chrono::seconds(1));
  ASSERT_TRUE(ended);

  EXPECT_TRUE(queue.channel()->closed());
  EXPECT_EQ(queue.channel()->size(), 0u);
  EXPECT_EQ(routing.inbound.flush->running(), 0u);
  EXPECT_EQ(routing.inbound.chat_budget->left(), budget);
  EXPECT_EQ(queue.per_chat_budget()->left(), kPerChatByteBudget);
  // Neither the closed queue nor a chat first seen now takes a stanza.
  EXPECT_EQ(queue.try_enqueue(received_message("A3"), routing.current_scope(), nullptr).kind,
            EnqueueOutcome::Kind::Closed);
  EXPECT_NE(routing.chat_queue("456@s.whatsapp.net")
                .try_enqueue(received_message("B1"), routing.current_scope(), nullptr)
                .kind,
            EnqueueOutcome::Kind::Queued);
  EXPECT_TRUE(routing.inbound.flush->closed());
}

}  // namespace
}  // namespace orvalis::client
