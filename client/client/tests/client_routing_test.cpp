// The routing members inside a real Client: the handler table the client builds, a request without a
// connection, and the connection scope that ends with the connection's token.
#include <gtest/gtest.h>
#include <orvalis/persistence/persistence_manager.h>

#include "orvalis/client/client.h"
#include "orvalis/client/lifecycle.h"
#include "orvalis/client/node_waiters.h"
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
  EXPECT_TRUE(routing.inbound.flush->is_closed());
  EXPECT_TRUE(f.client->connection_token().is_cancelled());
  EXPECT_TRUE(scope->is_retired());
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

}  // namespace
}  // namespace orvalis::client
