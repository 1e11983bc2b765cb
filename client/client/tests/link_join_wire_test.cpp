// An acknowledged call-link join read by a real client from the stand-in on loopback: the acknowledgement
// that reaches its waiter admits its call, so what other calls retained is dropped; acknowledgements that
// are no link_join answer, or that nobody waits for, change nothing.
#include <gtest/gtest.h>

#include "orvalis/client/run_loop.h"
#include "orvalis/requests/waiter_table.h"
#include "orvalis/runtime_impl/link_join.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/transport_dial.h"
#include "wire_fixture.h"
#include "zadazi/runtime/oneshot.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;

struct JoinRig : testing::WireRig {
  // The receiving end of an ack waiter registered under `id`.
  zadazi::runtime::OneshotReceiver<SharedNode> wait_for(std::string id) {
    auto [tx, rx] = zadazi::runtime::make_oneshot<SharedNode>();
    EXPECT_NE(rig->client->routing().waiters->insert_if_absent(std::move(id), NodeWaiter{std::move(tx)}), 0u);
    return std::move(rx);
  }
};

zadazi::runtime::Task<void> read(std::shared_ptr<Client> client) { (void)co_await client->read_until_disconnected(); }

cs::Node call_ack(std::string id, std::string ack_class, std::string call) {
  return cs::Node("ack", {{"id", std::move(id)}, {"class", std::move(ack_class)}, {"type", std::string("link_join")}},
                  cs::Node::Children{cs::Node("waiting_room", {{"call-id", std::move(call)}})});
}

TEST(LinkJoinOnTheWire, TheAcknowledgedJoinAdmitsItsCall) {
  JoinRig w;
  ASSERT_TRUE(w.connect());
  auto& state = w.rig->client->link_join_state();
  {
    std::lock_guard lock(state.mutex);
    state.users = 1;
    state.retained["X"].push_back(nullptr);
    state.retained["Y"].push_back(nullptr);
    state.retained["Z"].push_back(nullptr);
    state.known_call_hashes = {state.hash("Y"), state.hash("X"), state.hash("Z")};
  }
  auto other = w.wait_for("M1");
  auto joined = w.wait_for("J1");
  auto reader = w.rig->runtime->spawn(read(w.rig->client));

  // Nobody waits for J0; M1 is a message ack. Neither names an admitted call.
  ASSERT_TRUE(w.conn->send(call_ack("J0", "call", "Y")).ok);
  ASSERT_TRUE(w.conn->send(call_ack("M1", "message", "Y")).ok);
  ASSERT_TRUE(w.conn->send(call_ack("J1", "call", "X")).ok);
  auto first = w.rig->run(zadazi::runtime::runtime_timeout(*w.rig->runtime, 5s, other.receive()));
  auto second = w.rig->run(zadazi::runtime::runtime_timeout(*w.rig->runtime, 5s, joined.receive()));
  ASSERT_TRUE(first && first->has_value() && second && second->has_value());
  EXPECT_EQ((**second)->attr("id")->as_str().view(), "J1");
  {
    std::lock_guard lock(state.mutex);
    EXPECT_EQ(state.admitted, "X");
    ASSERT_EQ(state.retained.size(), 1u);
    EXPECT_TRUE(state.retained.contains("X"));
    EXPECT_EQ(state.known_call_hashes, std::vector<std::uint64_t>{state.hash("X")});
  }
  w.conn->close();
  reader.abort();
}

TEST(LinkJoinOnTheWire, NothingChangesWhileTheCallApiHasNoUsers) {
  JoinRig w;
  ASSERT_TRUE(w.connect());
  auto& state = w.rig->client->link_join_state();
  {
    std::lock_guard lock(state.mutex);
    state.retained["Y"].push_back(nullptr);
  }
  auto joined = w.wait_for("J1");
  auto reader = w.rig->runtime->spawn(read(w.rig->client));
  ASSERT_TRUE(w.conn->send(call_ack("J1", "call", "X")).ok);
  auto got = w.rig->run(zadazi::runtime::runtime_timeout(*w.rig->runtime, 5s, joined.receive()));
  ASSERT_TRUE(got && got->has_value());
  {
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.admitted.has_value());
    EXPECT_EQ(state.retained.size(), 1u);
  }
  w.conn->close();
  reader.abort();
}

}  // namespace
}  // namespace orvalis::client
