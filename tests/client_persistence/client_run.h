// A real client over a real keyed store file, pointed at the stand-in of the service on loopback.
#pragma once

#include <gtest/gtest.h>
#include <orvalis/client/client.h>
#include <orvalis/client/client_builder.h>
#include <orvalis/client/run_loop.h>
#include <orvalis/http/http_client.h>
#include <orvalis/persistence/device_command.h>
#include <orvalis/persistence/persistence_manager.h>
#include <orvalis/sqlite_storage/sqlite_store.h>
#include <velmora_test/chat_server/chat_server.h>
#include <velmora_test/temp_dir.h>
#include <velmora_test/transport_dial.h>
#include <zadazi/runtime/asio_runtime.h>

#include <array>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

namespace orvalis::client::testing {

namespace cs = velmora_test::chat_server;
using namespace std::chrono_literals;

inline constexpr std::array<std::uint8_t, 32> kKey = {7, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                                      2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

class NoHttp final : public http::HttpClient {
 public:
  zadazi::runtime::Task<std::expected<http::HttpResponse, http::HttpError>> execute(http::HttpRequest) override {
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
            const cs::ChatServer& server, std::optional<zadazi::binary::Jid> account = std::nullopt,
            bool device_registry = false, CacheConfig cache_config = {})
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
    // A registered account logs in; without one the client pairs.
    if (account) {
      EXPECT_TRUE(rt->block_on(pm->process_device_command(persistence::cmd::SetPn{*account})));
    }
    ClientOptions options;
    options.override_version = kBuiltInClientVersion;
    options.cache_config = std::move(cache_config);
    options.trust_root = TrustRoot{server.root_public_key(), server.root_serial()};
    ClientBuilder b;
    b.runtime(rt)
        .persistence_manager(pm)
        .transport_factory(velmora_test::transport_factory(server.url()))
        .http_client(std::make_shared<NoHttp>())
        .options(std::move(options));
    // The device registry over the same store file.
    b.device_registry(device_registry);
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

struct ClientRig : ::testing::Test {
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

// The stand-in expecting the login of 15551230000.7, and one run of the client at a time over the same store file:
// start_client() opens it, run_client() runs it until stop_client() disconnects it.
struct LoggedInRig : ::testing::Test {
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt =
      *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  std::unique_ptr<cs::ChatServer> server;
  velmora_test::TempDir dir;
  std::unique_ptr<ClientRun> run;
  std::future<void> running;
  // The client of start_client() keeps a device registry over the store file.
  bool device_registry = false;

  void start_server() {
    cs::Options options;
    options.expect.kind = cs::PayloadExpectations::Kind::Login;
    options.expect.username = 15551230000;
    options.expect.device = 7;
    auto s = cs::ChatServer::start(std::move(options));
    ASSERT_TRUE(s.has_value());
    server = std::move(*s);
  }
  void start_client() {
    run = std::make_unique<ClientRun>(rt, dir.path(), *server,
                                      zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn, 0, 7),
                                      device_registry);
    ASSERT_TRUE(run->client);
  }
  void run_client() {
    auto done = std::make_shared<std::promise<void>>();
    running = done->get_future();
    rt->spawn_detached(
        [](std::shared_ptr<Client> c, std::shared_ptr<std::promise<void>> p) -> zadazi::runtime::Task<void> {
          (void)co_await c->run();
          p->set_value();
        }(run->client, done));
  }
  void stop_client() {
    if (run && run->client) {
      (void)rt->block_on(run->client->disconnect());
      if (running.valid()) {
        EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
      }
    }
    run.reset();
  }
  void TearDown() override {
    stop_client();
    rt->shutdown();
    if (server) server->stop();
  }
};

}  // namespace orvalis::client::testing
