// The switch to live mode after the offline backlog, on the virtual clock with a receive-path batch whose
// commits the test lets fail or succeed: a failed end-of-drain commit is retried every 3 s until one is
// durable, which switches once (receipts sent, a fresh gate, waiters woken); the retry gives up when the
// switch no longer waits, the client is gone or another connection started.
#include <orvalis/client/drain_transition.h>
#include <orvalis/core/event_bus.h>

#include "durability_fixture.h"
#include "message_schema/message.schema.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using testing::VirtualClient;

// Drain mode, three drained entries, and an end-of-drain commit that fails: the switch is deferred.
void defer(VirtualClient& v) {
  v.batch->entries = 3;
  v.batch->drain_mode = true;
  v.batch->commit_ok = false;
  auto durable = v.rt->run(end_drain(v.client, EndDrainGuards::ending_drain()));
  ASSERT_TRUE(durable.has_value());
  ASSERT_FALSE(*durable);
  ASSERT_EQ(v.batch->deferrals, 1);
  ASSERT_TRUE(v.batch->deferred);
}

TEST(DrainRetry, TheFirstDurableRetrySwitchesOnceWithAFreshGate) {
  VirtualClient v;
  defer(v);
  const ProcessingGate drain_gate = v.client->processing_gate();
  auto woken = drain_transition_event(*v.client).listen();
  v.batch->commit_ok = true;

  v.rt->advance(2999ms);
  EXPECT_EQ(v.batch->commits, 1) << "not before the interval";
  v.rt->advance(1ms);
  EXPECT_EQ(v.batch->commits, 2);
  EXPECT_EQ(v.batch->committed_entries, 3);
  EXPECT_EQ(v.batch->transitions, 1);
  EXPECT_EQ(v.batch->receipts_flushed, 1) << "the held-back receipts went once";
  EXPECT_EQ(v.batch->left_drain, 0);
  EXPECT_TRUE(woken.notified());
  EXPECT_TRUE(v.logs.contains("Deferred drain-to-live transition completed after a durable flush"));
  const ProcessingGate live_gate = v.client->processing_gate();
  EXPECT_EQ(live_gate.gate_id, drain_gate.gate_id + 1);
  EXPECT_NE(live_gate.semaphore, drain_gate.semaphore);
  EXPECT_EQ(live_gate.semaphore->available(), live_gate.semaphore->total());
  EXPECT_EQ(drain_gate.semaphore->available(), drain_gate.semaphore->total()) << "the quiesce gave its permits back";

  // The switch is done: the retry has ended, and a later durable flush does not switch again.
  v.rt->advance(10s);
  EXPECT_EQ(v.batch->commits, 2);
  auto later = v.rt->run(end_drain(v.client));
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(*later);
  EXPECT_EQ(v.batch->transitions, 1);
  EXPECT_EQ(v.client->processing_gate().gate_id, live_gate.gate_id);
}

// Failing retries go on every 3 s without deferring again or switching; the switch waits in drain mode.
TEST(DrainRetry, FailingRetriesGoOnEveryIntervalAndKeepDrainMode) {
  VirtualClient v;
  defer(v);
  const std::uint64_t gate = v.client->processing_gate().gate_id;
  for (int i = 2; i <= 5; ++i) {
    v.rt->advance(3s);
    EXPECT_EQ(v.batch->commits, i);
  }
  EXPECT_EQ(v.batch->deferrals, 1);
  EXPECT_EQ(v.batch->transitions, 0);
  EXPECT_EQ(v.batch->receipts_flushed, 0) << "nothing acknowledged that is not durable";
  EXPECT_TRUE(v.batch->drain_mode);
  EXPECT_EQ(v.client->processing_gate().gate_id, gate);
}

// The retry ends at its next wake-up once the switch no longer waits, once another connection started,
// and once the client is gone.
TEST(DrainRetry, TheRetryEndsWhenItsReasonIsGone) {
  {
    VirtualClient v;
    defer(v);
    v.batch->deferred = false;  // a durable flush of the receive path completed the switch meanwhile
    v.rt->advance(6s);
    EXPECT_EQ(v.batch->commits, 1);
  }
  {
    VirtualClient v;
    defer(v);
    const std::uint64_t before = v.client->lifecycle().current_connection();
    ASSERT_TRUE(v.client->lifecycle().begin_connect_attempt().has_value());
    ASSERT_NE(v.client->lifecycle().current_connection(), before);
    v.rt->advance(6s);
    EXPECT_EQ(v.batch->commits, 1);
  }
  {
    VirtualClient v;
    defer(v);
    std::weak_ptr<Client> weak = v.client;
    v.client->shutdown();
    v.client.reset();
    ASSERT_TRUE(weak.expired()) << "the retry holds the client weakly";
    v.rt->advance(6s);
    EXPECT_EQ(v.batch->commits, 1);
  }
}

// The client counts the repeats its commit batch drops.
TEST(DrainRetry, TheClientCountsTheRepeatsDroppedFromARetainedBatch) {
  VirtualClient v;
  persistence::RetainedOccurrence o;
  o.chat = "15551230000@s.whatsapp.net";
  o.id = "3EB0";
  o.producer = std::make_shared<int>(1);
  auto batch = std::make_shared<const std::vector<persistence::RetainedOccurrence>>(
      std::vector<persistence::RetainedOccurrence>{o, o});
  auto out = dedupe_retained(*v.client, batch);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(retained_duplicates(*v.client), 1u);
  auto single = std::make_shared<const std::vector<persistence::RetainedOccurrence>>(1, o);
  EXPECT_EQ(dedupe_retained(*v.client, single), single);
  EXPECT_EQ(retained_duplicates(*v.client), 1u);
}

struct SeenEvents final : EventHandler {
  std::vector<std::shared_ptr<const ClientEvent>> events;
  void handle_event(const std::shared_ptr<const ClientEvent>& event) override { events.push_back(event); }
};

// A committed message reaches the subscribers with its envelope and values unchanged; without a message nothing
// is published and the envelope is let go at once.
TEST(PublishCommittedMessage, AMessageIsPublishedAndAMissingOneReleasesItsEnvelope) {
  VirtualClient v;
  auto seen = std::make_shared<SeenEvents>();
  auto subscription = v.client->event_bus().subscribe_handle(EventMask::of({EventType::Message}), seen);
  auto owner = std::make_shared<int>(0);
  // The envelope only needs an owner to be followed here.
  std::shared_ptr<const zadazi::stanza::MessageInfo> envelope(owner, nullptr);
  auto message = std::make_shared<message_schema::Message>();
  message->text = "hi";
  publish_committed_message(*v.client, message, envelope, 7, 9);
  ASSERT_EQ(seen->events.size(), 1u);
  EXPECT_EQ(seen->events[0]->type, EventType::Message);
  const auto* payload = seen->events[0]->get<MessageEvent>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->message, message);
  EXPECT_FALSE(payload->envelope.owner_before(envelope) || envelope.owner_before(payload->envelope));
  EXPECT_EQ(payload->first_value, 7u);
  EXPECT_EQ(payload->second_value, 9u);
  seen->events.clear();

  const long before = owner.use_count();
  publish_committed_message(*v.client, nullptr, std::move(envelope), 1, 2);
  EXPECT_TRUE(seen->events.empty());
  EXPECT_EQ(owner.use_count(), before - 1) << "the envelope was released";
}

}  // namespace
}  // namespace orvalis::client
