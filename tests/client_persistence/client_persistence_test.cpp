// The client's persistence operations through a real client over a real keyed store file: a processing
// permit awaited across the teardown of a live connection to the stand-in, and a sent message kept for
// retries that survives a restart of the client, and the client's coordination locks.
#include <gtest/gtest.h>
#include <orvalis/client/client.h>
#include <orvalis/client/client_builder.h>
#include <orvalis/client/lifecycle.h>
#include <orvalis/client/persistence_ops.h>
#include <orvalis/client/run_loop.h>
#include <orvalis/http/http_client.h>
#include <orvalis/persistence/device_command.h>
#include <orvalis/persistence/persistence_manager.h>
#include <orvalis/sqlite_storage/sqlite_store.h>
#include <velmora_test/chat_server/chat_server.h>
#include <velmora_test/temp_dir.h>
#include <velmora_test/transport_dial.h>
#include <zadazi/runtime/asio_runtime.h>

#include <future>

#include "message_schema/message.schema.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

constexpr std::array<std::uint8_t, 32> kKey = {7, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                               2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

class NoHttp final : public http::HttpClient {
 public:
  Task<std::expected<http::HttpResponse, http::HttpError>> execute(http::HttpRequest) override {
    co_return std::unexpected(http::HttpError{"no version fetch in this test"});
  }
};

// One run of the client: the store file under `dir` (opened again by a later run), its persistence manager
// and a client pointed at the stand-in.
struct ClientRun {
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt;
  std::shared_ptr<sqlite_storage::SqliteStore> store;
  std::shared_ptr<persistence::PersistenceManager> pm;
  std::shared_ptr<Client> client;

  ClientRun(const std::shared_ptr<zadazi::runtime::AsioRuntime>& runtime, const std::filesystem::path& dir,
            const cs::ChatServer& server)
      : rt(runtime) {
    sqlite_storage::SqliteStoreConfig config;
    config.key.emplace(std::span<const std::uint8_t, 32>(kKey));
    auto opened = rt->block_on(sqlite_storage::SqliteStore::open(rt, (dir / "session.db").string(), std::move(config)));
    EXPECT_TRUE(opened && *opened);
    if (!opened || !*opened) return;
    store = **opened;
    auto manager = rt->block_on(persistence::PersistenceManager::open(store, *rt));
    EXPECT_TRUE(manager && *manager);
    if (!manager || !*manager) return;
    pm = **manager;
    ClientOptions options;
    options.override_version = kBuiltInClientVersion;
    options.trust_root = TrustRoot{server.root_public_key(), server.root_serial()};
    ClientBuilder b;
    b.runtime(rt)
        .persistence_manager(pm)
        .transport_factory(velmora_test::transport_factory(server.url()))
        .http_client(std::make_shared<NoHttp>())
        .options(std::move(options));
    auto built = b.build();
    EXPECT_TRUE(built.has_value());
    if (built) client = *built;
  }
  ~ClientRun() {
    if (client) {
      (void)rt->block_on(client->disconnect());
      client->shutdown();
    }
  }
};

struct Rig : ::testing::Test {
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<cs::ChatServer> server;
  velmora_test::TempDir dir;

  void SetUp() override {
    cs::Options options;
    options.registration = cs::LoginReply::nothing();
    auto s = cs::ChatServer::start(std::move(options));
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
  }
  void TearDown() override {
    rt->shutdown();
    if (server) server->stop();
  }
};

// A permit awaited while every permit is held, and the live connection is taken apart meanwhile (the
// teardown installs a new gate): the old gate's permit is given back and the new gate's is returned.
TEST_F(Rig, APermitOfTheGateATeardownReplacedIsGivenBack) {
  ClientRun run(rt, dir.path(), *server);
  ASSERT_TRUE(run.client);
  auto connected = rt->block_on(run.client->connect());
  ASSERT_TRUE(connected && connected->has_value());
  auto conn = server->wait_connection(0, 5s);
  ASSERT_TRUE(conn && conn->wait_established(5s));

  const ProcessingGate old_gate = run.client->processing_gate();
  auto held = rt->block_on(old_gate.semaphore->acquire_all());
  ASSERT_TRUE(held && held->has_value());

  auto promise = std::make_shared<std::promise<std::optional<zadazi::runtime::SemaphorePermit>>>();
  auto granted = promise->get_future();
  rt->spawn_detached([](std::shared_ptr<Client> c, decltype(promise) p) -> Task<void> {
    p->set_value(co_await acquire_current_processing_permit(*c));
  }(run.client, promise));
  EXPECT_EQ(granted.wait_for(100ms), std::future_status::timeout);

  (void)rt->block_on(
      run.client->cleanup_connection_state(CleanupTarget::connection(run.client->lifecycle().current_connection())));
  const ProcessingGate new_gate = run.client->processing_gate();
  ASSERT_NE(new_gate.id, old_gate.id);
  EXPECT_EQ(granted.wait_for(100ms), std::future_status::timeout) << "still queued on the old gate";

  held->reset();  // the old gate's waiter is served and must give its permit back
  ASSERT_EQ(granted.wait_for(5s), std::future_status::ready);
  auto permit = granted.get();
  ASSERT_TRUE(permit.has_value());
  EXPECT_EQ(new_gate.semaphore->available(), new_gate.semaphore->total() - 1);
  EXPECT_EQ(old_gate.semaphore->available(), old_gate.semaphore->total());
}

// Kept through the client of one run (memory and the store file), taken by the client of the next run.
TEST_F(Rig, ASentMessageKeptForRetriesSurvivesARestart) {
  const Jid chat("15551230000", JidServer::Pn);
  {
    ClientRun run(rt, dir.path(), *server);
    ASSERT_TRUE(run.client);
    auto* sent = sent_message_cache(*run.client);
    ASSERT_NE(sent, nullptr) << "the SQLite store implements the whole contract";
    message_schema::Message m;
    m.text = "retry me";
    ASSERT_TRUE(rt->block_on(sent->cache_sent_message(chat, "3EB0A1", m)));
    auto peeked = rt->block_on(sent->peek_sent_payload(chat, "3EB0A1"));
    ASSERT_TRUE(peeked && peeked->has_value()) << "in memory at once";
    ASSERT_TRUE(rt->block_on(sent->settle()));
  }
  ClientRun next(rt, dir.path(), *server);
  ASSERT_TRUE(next.client);
  auto* sent = sent_message_cache(*next.client);
  ASSERT_NE(sent, nullptr);
  auto key = rt->block_on(sent->sent_message_cache_chat(chat, "3EB0A1"));
  ASSERT_TRUE(key);
  auto taken = rt->block_on(sent->take_sent_message(std::move(*key)));
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->text, "retry me");
  EXPECT_EQ(*rt->block_on(sent->take_sent_message(persistence::SentMessageKey{"3EB0A1", chat})), nullptr);
}

// The call operations' shards through the client: one key's holders wait on each other.
TEST_F(Rig, KeyedShardOfTheClientSerialisesOneKey) {
  ClientRun run(rt, dir.path(), *server);
  ASSERT_TRUE(run.client);
  auto first = rt->block_on(lock_keyed_shard(*run.client, "call-1"));
  ASSERT_TRUE(first && first->owns_lock());
  auto promise = std::make_shared<std::promise<void>>();
  auto second = promise->get_future();
  rt->spawn_detached([](std::shared_ptr<Client> c, std::shared_ptr<std::promise<void>> p) -> Task<void> {
    auto g = co_await lock_keyed_shard(*c, "call-1");
    p->set_value();
  }(run.client, promise));
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  first.reset();
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
}

// Signal work with the companions of one user is serialised; a primary device takes no lock.
TEST_F(Rig, PeerSignalLockOfTheClientCoversEveryCompanionOfAUser) {
  ClientRun run(rt, dir.path(), *server);
  ASSERT_TRUE(run.client);
  auto primary = rt->block_on(lock_peer_signal(*run.client, Jid("15551230000", JidServer::Pn)));
  ASSERT_TRUE(primary);
  EXPECT_FALSE(primary->owns_lock());
  auto first = rt->block_on(lock_peer_signal(*run.client, Jid("15551230000", JidServer::Pn, 0, 2)));
  ASSERT_TRUE(first && first->owns_lock());
  auto promise = std::make_shared<std::promise<void>>();
  auto second = promise->get_future();
  rt->spawn_detached([](std::shared_ptr<Client> c, std::shared_ptr<std::promise<void>> p) -> Task<void> {
    auto g = co_await lock_peer_signal(*c, Jid("15551230000", JidServer::Hosted, 0, 5));
    p->set_value();
  }(run.client, promise));
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  first.reset();
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace orvalis::client
