// The Signal operations of a real client over a real keyed store file: an envelope from a phone-number
// sender whose LID the client knows, with the session still under the phone-number address, moves the
// session to the LID address and decrypts; the moved session is on disk before the plaintext is handed out.
#include <gtest/gtest.h>
#include <orvalis/client/cache_lifecycle.h>
#include <orvalis/client/client.h>
#include <orvalis/client/client_builder.h>
#include <orvalis/client/client_caches.h>
#include <orvalis/client/client_signal_operations.h>
#include <orvalis/http/http_client.h>
#include <orvalis/message/address_locks.h>
#include <orvalis/persistence/persistence_manager.h>
#include <orvalis/persistence/signal_adapter.h>
#include <orvalis/sqlite_storage/sqlite_store.h>
#include <orvalis/transport/transport.h>
#include <velmora_test/temp_dir.h>
#include <zadazi/libsignal/protocol/operations.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/store/signal_operations.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <thread>

#include "memory_stores.h"

namespace orvalis::client {
namespace {

namespace zs = zadazi::store;
namespace zr = zadazi::runtime;
namespace lp = zadazi::libsignal::protocol;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::libsignal::testing::Party;
using zadazi::libsignal::testing::run_sync;
using zadazi::libsignal::testing::SeededRandom;

constexpr std::array<std::uint8_t, 32> kKey = {4,  8,  15, 16, 23, 42, 4,  8,  15, 16, 23, 42, 4,  8,  15, 16,
                                               23, 42, 4,  8,  15, 16, 23, 42, 4,  8,  15, 16, 23, 42, 1,  2};

class NoHttp final : public http::HttpClient {
 public:
  zr::Task<std::expected<http::HttpResponse, http::HttpError>> execute(http::HttpRequest) override {
    co_return std::unexpected(http::HttpError{"no network in this test"});
  }
};

class NoTransport final : public transport::TransportFactory {
 public:
  boost::asio::awaitable<std::expected<transport::Connection, transport::TransportError>> create() override {
    co_return std::unexpected(transport::TransportError{"no transport in this test", {}});
  }
};

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

const Jid kPnSender("15551234567", JidServer::Pn);
const Jid kLidSender("99887766", JidServer::Lid);

class SignalOperationsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = zr::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(started);
    rt_ = *started;
    sqlite_storage::SqliteStoreConfig config;
    config.key.emplace(std::span<const std::uint8_t, 32>(kKey));
    auto opened =
        rt_->block_on(sqlite_storage::SqliteStore::open(rt_, (dir_.path() / "session.db").string(), std::move(config)));
    ASSERT_TRUE(opened && *opened);
    store_ = **opened;
    auto manager = rt_->block_on(persistence::PersistenceManager::open(store_, *rt_));
    ASSERT_TRUE(manager && *manager);
    manager_ = **manager;
    ClientServices services{rt_, manager_, std::make_shared<NoTransport>(), std::make_shared<NoHttp>()};
    client_ = Client::create(std::move(services));
    // The Signal state lives in the persistence manager's store.
    ASSERT_NE(client_->signal_operations().signal_context(), nullptr);
    ASSERT_EQ(client_->signal_operations().signal_context()->backend, manager_->backend());
    ASSERT_EQ(manager_->backend(), std::static_pointer_cast<const store::Backend>(store_));
    adapter_ = std::make_unique<persistence::SignalAdapter>(client_->signal_operations().signal_context());
  }
  void TearDown() override {
    adapter_.reset();
    client_.reset();
    manager_.reset();
    store_.reset();
    rt_->shutdown();
  }

  template <typename T>
  T run(zr::Task<T> task) {
    auto out = rt_->block_on(std::move(task));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  void finish(zr::Task<void> task) { EXPECT_TRUE(rt_->block_on(std::move(task))); }

  // A session with `peer` under `address`, stored; returns the peer's next message to us.
  std::vector<std::uint8_t> session_and_reply(Party& peer, const lp::ProtocolAddress& address) {
    EXPECT_TRUE(run(lp::process_prekey_bundle(address, *adapter_, *adapter_, peer.bundle(true), rng_)));
    auto hello = run(lp::message_encrypt(address, text("hello"), *adapter_, *adapter_));
    EXPECT_TRUE(hello.has_value());
    auto ct = lp::parse_pairwise_ciphertext(zadazi::base::Bytes::copy_from(hello->bytes), true);
    EXPECT_TRUE(ct.has_value());
    EXPECT_TRUE(run_sync(lp::message_decrypt(*ct, kUsAtPeer, peer.stores(), peer.rng)).has_value());
    auto reply = run_sync(lp::message_encrypt(kUsAtPeer, text("call key"), peer.sessions, peer.identities));
    EXPECT_TRUE(reply.has_value());
    EXPECT_TRUE(run(client_->caches().signal_cache()->flush(*client_->signal_operations().signal_context()->rows)));
    return reply->bytes;
  }
  void learn_lid() {
    finish([](zs::LidPnCache& cache) -> zr::Task<void> {
      auto guard = co_await cache.mapping_lock();
      co_await cache.put_mapping(
          zs::LidPnEntry::make("99887766", "15551234567", 1'700'000'000, zs::LearningSource::Usync), std::nullopt,
          guard);
    }(*client_->caches().lid_pn()));
  }
  bool stored_session(const Jid& jid) {
    auto found = run(store_->has_session(message::signal_address_of(jid).text()));
    EXPECT_TRUE(found.has_value());
    return found && *found;
  }

  const lp::ProtocolAddress kUsAtPeer{"111:1@lid", 0};
  velmora_test::TempDir dir_;
  std::shared_ptr<zr::AsioRuntime> rt_;
  std::shared_ptr<sqlite_storage::SqliteStore> store_;
  std::shared_ptr<persistence::PersistenceManager> manager_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<persistence::SignalAdapter> adapter_;
  SeededRandom rng_{77};
};

TEST_F(SignalOperationsOnDisk, ASessionLeftUnderThePhoneNumberMovesToTheLidAndDecrypts) {
  Party peer("15551234567", 0, 5);
  const auto reply = session_and_reply(peer, message::signal_address_of(kPnSender));
  ASSERT_TRUE(stored_session(kPnSender));
  learn_lid();

  auto plain = run(client_->decrypt_message(kPnSender, zs::EncType::Msg, zadazi::base::Bytes::copy_from(reply)));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "call key");
  // Flushed before the plaintext came back: the session is on disk under the LID only.
  EXPECT_TRUE(stored_session(kLidSender));
  EXPECT_FALSE(stored_session(kPnSender));
  EXPECT_FALSE(run(client_->caches().signal_cache()->user_has_unflushed_changes("99887766")));
}

// A LID sender is never remapped, so a session left under its phone number is not looked for.
TEST_F(SignalOperationsOnDisk, ALidSenderWithoutSessionIsRefusedAtOnce) {
  Party peer("15551234567", 0, 9);
  const auto reply = session_and_reply(peer, message::signal_address_of(kPnSender));
  learn_lid();
  auto plain = run(client_->decrypt_message(kLidSender, zs::EncType::Msg, zadazi::base::Bytes::copy_from(reply)));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is_no_session()) << plain.error().message();
  EXPECT_TRUE(stored_session(kPnSender));
  EXPECT_FALSE(stored_session(kLidSender));
}

// Remapped, but nothing under the phone number to move: the missing session is reported.
TEST_F(SignalOperationsOnDisk, NothingToMoveReportsTheMissingSession) {
  Party peer("15551234567", 0, 11);
  const Jid elsewhere("15550000000", JidServer::Pn);
  const auto reply = session_and_reply(peer, message::signal_address_of(elsewhere));
  learn_lid();
  auto plain = run(client_->decrypt_message(kPnSender, zs::EncType::Msg, zadazi::base::Bytes::copy_from(reply)));
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is_no_session()) << plain.error().message();
  EXPECT_FALSE(stored_session(kLidSender));
  EXPECT_TRUE(stored_session(elsewhere));
}

// At teardown the written Signal state leaves memory; the next message is decrypted with what the file holds.
TEST_F(SignalOperationsOnDisk, ReleasedSessionsAreReadBackFromTheFile) {
  Party peer("99887766", 0, 13);
  const lp::ProtocolAddress address = message::signal_address_of(kLidSender);
  const auto reply = session_and_reply(peer, address);
  const auto cached = [&] {
    return client_->caches().signal_cache()->lock_sessions()->sessions.find(address.full_text()) != nullptr;
  };
  ASSERT_TRUE(cached());
  finish(release_signal_cache(*client_));
  EXPECT_FALSE(cached());
  EXPECT_TRUE(stored_session(kLidSender));
  auto plain = run(client_->decrypt_message(kLidSender, zs::EncType::Msg, zadazi::base::Bytes::copy_from(reply)));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "call key");
}

// A built client fills its LID-PN cache from the mappings the file holds, in the background.
TEST_F(SignalOperationsOnDisk, ABuiltClientWarmsItsLidPnCacheFromTheFile) {
  const store::LidPnMapping row{"55443322", "15557654321", 1'700'000'000, "usync", 1'700'000'000};
  ASSERT_TRUE(run(store_->put_lid_mappings(std::span<const store::LidPnMapping>(&row, 1))));
  auto built = ClientBuilder()
                   .runtime(rt_)
                   .persistence_manager(manager_)
                   .transport_factory(std::make_shared<NoTransport>())
                   .http_client(std::make_shared<NoHttp>())
                   .build();
  ASSERT_TRUE(built.has_value());
  std::optional<std::string> lid;
  for (int attempt = 0; attempt < 500 && !lid; ++attempt) {
    lid = run((*built)->caches().lid_pn()->get_lid_for_pn("15557654321"));
    if (!lid) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lid, std::optional<std::string>("55443322"));
  EXPECT_EQ(run((*built)->caches().lid_pn()->get_pn_for_lid("55443322")), std::optional<std::string>("15557654321"));
}

}  // namespace
}  // namespace orvalis::client
