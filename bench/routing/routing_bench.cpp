// Routed stanzas per second: the incoming road (tag parse, offline counting, waiters, dispatch, per-chat
// queue admission with its copy and decode, the chat's in-order worker) over 1, 10 and 1,000 chats,
// against a bare dispatch of the same stanzas by tag to no-op handlers, in the same run.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "../common/ratio_reporter.h"
#include "orvalis/routing/ack_handling.h"
#include "orvalis/routing/chat_queue.h"
#include "orvalis/routing/incoming.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/runtime/test_runtime.h"

namespace {

using namespace orvalis::client;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::runtime::Task;

constexpr int kBatch = 1000;

// Four in five stanzas are messages spread over the chats; the rest receipts.
std::vector<ReceivedNode> stanzas(int chats) {
  std::vector<ReceivedNode> out;
  out.reserve(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    const bool message = i % 5 != 4;
    Node node = NodeBuilder(message ? "message" : "receipt")
                    .attrs({{"id", "3EB0" + std::to_string(100000 + i)},
                            {"from", std::to_string(15550000000LL + i % chats) + "@s.whatsapp.net"},
                            {"type", message ? "text" : "read"},
                            {"t", "1700000000"}})
                    .bytes_content(std::vector<std::uint8_t>(message ? 200 : 0, 0x5a))
                    .build();
    auto encoded = zadazi::binary::marshal_node(node);
    std::vector<std::uint8_t> body(encoded->begin() + 1, encoded->end());
    out.push_back(ReceivedNode{std::move(node), zadazi::base::Bytes::from_vector(std::move(body))});
  }
  return out;
}

class Acks final : public AckContext {
 public:
  WaiterTable table;
  WaiterTable& ack_waiters() override { return table; }
  bool wants_message_ack_events() override { return false; }
  void publish_message_ack(MessageAckEvent) override {}
  void refresh_lid(const zadazi::binary::Jid&) override {}
  std::uint64_t current_generation() override { return 1; }
  void start_phash_repair(PhashCheck, std::optional<std::string>, std::string) override {}
};

class Road final : public RouteLink, public ChatWorkerLink {
 public:
  zadazi::runtime::TestRuntime rt;
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  WaiterTable table;
  Acks acks;
  OfflineSyncProgress offline;
  InterceptorList interceptors;
  orvalis::handlers::Router router;
  std::shared_ptr<ByteBudget> chat_budget = std::make_shared<ByteBudget>(kChatByteBudget);
  std::shared_ptr<FlushScope> flush = std::make_shared<FlushScope>();
  std::map<std::string, ChatQueueHandle, std::less<>> chats;
  std::uint64_t handled = 0, receipts = 0;

  zadazi::runtime::Runtime& route_runtime() override { return rt; }
  std::shared_ptr<const std::atomic<std::uint64_t>> route_generation_cell() override { return generation; }
  bool route_raw_stanzas() override { return false; }
  void route_publish_raw(const SharedReceived&) override {}
  bool route_expected_disconnect() override { return false; }
  void route_notify_connection_shutdown() override {}
  bool route_has_node_waiters() override { return false; }
  void route_notify_node_waiters(const SharedNode&) override {}
  WaiterTable& route_waiters() override { return table; }
  AckContext& route_acks() override { return acks; }
  std::uint8_t route_group_notification_mode() override { return 0; }
  OfflineSyncProgress& route_offline() override { return offline; }
  const InterceptorList& route_interceptors() override { return interceptors; }
  const orvalis::handlers::Router& route_router() override { return router; }
  std::shared_ptr<Client> route_client() override { return nullptr; }
  Task<void> route_handle_message(SharedReceived stanza, bool&) override {
    const auto chat = stanza->node.attr("from")->as_str();
    auto it = chats.find(chat.view());
    if (it == chats.end()) {
      it = chats
               .emplace(std::string(chat.view()),
                        ChatQueueHandle(std::make_shared<ChatChannel>(),
                                        std::make_shared<ByteBudget>(kPerChatByteBudget), chat_budget, flush))
               .first;
      rt.spawn_detached(run_chat_message_worker(*this, it->second.channel(), 1));
    }
    (void)co_await it->second.enqueue_with_retry(std::move(stanza), nullptr, nullptr, rt);
  }
  Task<void> route_handle_iq(SharedReceived) override { co_return; }
  void route_handle_receipt(SharedReceived) override { ++receipts; }
  Task<NotificationCapture> route_capture_notification(SharedReceived) override { co_return NotificationCapture{}; }
  Task<bool> route_handle_notification(SharedReceived, bool&) override { co_return true; }
  void route_send_ack_for_stanza(const SharedReceived&) override {}
  Task<void> route_queue_transport_ack(SharedReceived, ScopeRef) override { co_return; }
  void route_note_offline_item(std::uint64_t, bool) override {}
  void route_release_offline_item(std::uint64_t) override {}

  zadazi::runtime::Runtime& chat_runtime() override { return rt; }
  std::uint64_t chat_current_generation() override { return 1; }
  Task<void> chat_route_notification(const ChatQueueItem&) override { co_return; }
  Task<void> chat_handle_message(const ChatQueueItem&) override {
    ++handled;
    co_return;
  }
};

Task<void> feed(Road& road, const std::vector<ReceivedNode>& batch) {
  for (const auto& s : batch) {
    // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
    ReceivedNode copy{s.node, s.frame};
    co_await process_incoming_node(road, std::move(copy), nullptr);
  }
}

void BM_Routed(benchmark::State& state, int chats) {
  const auto batch = stanzas(chats);
  Road road;
  for (auto _ : state) {
    road.rt.spawn_detached(feed(road, batch));
    road.rt.run_until_idle();
  }
  if (road.handled + road.receipts != static_cast<std::uint64_t>(state.iterations()) * kBatch)
    state.SkipWithError("stanzas were lost on the road");
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same stanzas, each copied as the road receives it, dispatched by tag text to no-op handlers.
struct NoOps {
  std::uint64_t handled = 0;
  void message(const ReceivedNode&) { ++handled; }
  void receipt(const ReceivedNode&) { ++handled; }
  void other(const ReceivedNode&) { ++handled; }
};

void BM_BareDispatch(benchmark::State& state, int chats) {
  const auto batch = stanzas(chats);
  NoOps handlers;
  for (auto _ : state) {
    for (const auto& s : batch) {
      ReceivedNode copy{s.node, s.frame};
      const auto tag = copy.node.tag.view();
      if (tag == "message")
        handlers.message(copy);
      else if (tag == "receipt")
        handlers.receipt(copy);
      else
        handlers.other(copy);
      benchmark::DoNotOptimize(copy);
    }
  }
  benchmark::DoNotOptimize(handlers.handled);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK_CAPTURE(BM_Routed, chats_1, 1);
BENCHMARK_CAPTURE(BM_Routed, chats_10, 10);
BENCHMARK_CAPTURE(BM_Routed, chats_1000, 1000);
BENCHMARK_CAPTURE(BM_BareDispatch, chats_1, 1);
BENCHMARK_CAPTURE(BM_BareDispatch, chats_10, 10);
BENCHMARK_CAPTURE(BM_BareDispatch, chats_1000, 1000);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratios::run_with_ratios(argc, argv,
                                       {{"BM_Routed/chats_1", "BM_BareDispatch/chats_1"},
                                        {"BM_Routed/chats_10", "BM_BareDispatch/chats_10"},
                                        {"BM_Routed/chats_1000", "BM_BareDispatch/chats_1000"}});
}
