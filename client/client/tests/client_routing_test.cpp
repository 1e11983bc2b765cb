// The routing members inside a real Client: the handler table the client builds, a request without a
// connection, and the connection scope that ends with the connection's token.
#include <gtest/gtest.h>
#include <orvalis/persistence/persistence_manager.h>

#include "orvalis/client/client.h"
#include "orvalis/client/lifecycle.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/handlers/vocabulary.h"
#include "orvalis/http/http_client.h"
#include "orvalis/transport/transport.h"
#include "zadazi/runtime/cancel_token.h"
#include "zadazi/runtime/test_runtime.h"

// g++ 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
  StoreTask<std::int32_t> create_new_device() const override { co_return 1; }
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
    client = Client::create(ClientServices{rt, persistence, std::make_shared<NoTransport>(), std::make_shared<NoHttp>()});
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

TEST(ClientRoutingTest, AStreamEndReachesTheConnection) {
  Fixture f;
  auto scope = f.client->routing().current_scope();
  EXPECT_TRUE(f.rt->run(process_incoming_node(*f.client, zadazi::binary::Node("xmlstreamend"))));
  f.rt->run_until_idle();
  EXPECT_TRUE(f.client->connection_token().is_cancelled());
  EXPECT_TRUE(scope->is_retired());
}

}  // namespace
}  // namespace orvalis::client
