// The reference for wiring one client as the application does: a runtime, the keyed protocol store and its
// persistence manager, the WebSocket transport, the builder, the run loop and the event bus. Everything
// else (the HTTP client, the call backend, the caches' limits) takes its default. Here the transport
// dials the stand-in and the server's certificate root is the stand-in's; the application leaves both at
// the service's, and takes the store key from the operating system's credential store.
#include <gtest/gtest.h>
#include <orvalis/client/client.h>
#include <orvalis/client/client_builder.h>
#include <orvalis/client/run_loop.h>
#include <orvalis/core/client_event.h>
#include <orvalis/core/event_bus.h>
#include <orvalis/persistence/device_command.h>
#include <orvalis/persistence/persistence_manager.h>
#include <orvalis/sqlite_storage/sqlite_store.h>
#include <velmora_test/chat_server/chat_server.h>
#include <velmora_test/temp_dir.h>
#include <velmora_test/transport_dial.h>
#include <zadazi/runtime/asio_runtime.h>

#include <future>

#include "client_fixture.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;

TEST(WiringExample, OneClientFromStoreToConnected) {
  // The service's side.
  cs::Options server_options;
  server_options.expect.kind = cs::PayloadExpectations::Kind::Login;
  auto server = std::move(*cs::ChatServer::start(std::move(server_options)));

  // 1. The runtime every part of the client runs on.
  auto rt = *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  {
    // 2. The account's protocol store, encrypted with its key, and the device record over it.
    velmora_test::TempDir dir;
    sqlite_storage::SqliteStoreConfig config;
    config.key.emplace(std::span<const std::uint8_t, 32>(testing::kStoreKey));
    auto store = rt->block_on(sqlite_storage::SqliteStore::open(rt, (dir / "session.db").string(), std::move(config)));
    ASSERT_TRUE(store && *store);
    auto persistence = rt->block_on(persistence::PersistenceManager::open(**store, *rt));
    ASSERT_TRUE(persistence && *persistence);
    // (A linked account has its phone number in the record; a new one would show QR codes instead.)
    ASSERT_TRUE(rt->block_on((**persistence)
                                 ->process_device_command(persistence::cmd::SetPn{
                                     zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn, 0, 7)})));

    // 3. The client: the runtime, the store's manager (the one store argument) and the transport; the rest
    //    is defaulted.
    ClientOptions options;
    options.trust_root = TrustRoot{server->root_public_key(), server->root_serial()};
    auto built = ClientBuilder()
                     .runtime(rt)
                     .persistence_manager(**persistence)
                     .device_registry(true)  // contacts' device lists, kept in the same store
                     .transport_factory(velmora_test::transport_factory(server->url()))
                     .options(std::move(options))
                     .build();
    ASSERT_TRUE(built.has_value()) << built.error().message();
    auto client = *built;

    // 4. The application listens on the event bus and drives the client with its run loop.
    auto events = std::make_shared<testing::EventLog>();
    auto subscription = client->event_bus_ptr()->subscribe_handle(EventMask::all(), events);
    auto exit = std::make_shared<std::promise<RunExit>>();
    auto ended = exit->get_future();
    rt->spawn_detached(
        [](std::shared_ptr<Client> c, std::shared_ptr<std::promise<RunExit>> p) -> zadazi::runtime::Task<void> {
          p->set_value(co_await c->run());
        }(client, exit));
    EXPECT_TRUE(events->wait_for(EventType::Connected, 10s));

    // 5. Going offline for good: disconnect, then shut down.
    ASSERT_TRUE(rt->block_on(client->disconnect()));
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get().kind, RunExit::Kind::ShutDown);
    client->shutdown();
    subscription.unsubscribe();
  }
  rt->shutdown();
  server->stop();
}

}  // namespace
}  // namespace orvalis::client
