// The commit batch's retained occurrences: repeats of one message dropped from a retained batch (by producer
// or by identical payload, at most eight remembered per message), and live pending occurrences merged into
// an equal retained one without growing the retention or asking for another flush.
#include "orvalis/persistence/commit_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalis::persistence {
namespace {

using zadazi::base::Bytes;

Bytes bytes(std::string_view text) { return Bytes::copy_from(text); }

RetainedOccurrence occurrence(std::string id, std::shared_ptr<const void> producer, std::string_view payload = {}) {
  RetainedOccurrence o;
  o.chat = "120363000000000001@g.us";
  o.sender = "2000@lid";
  o.id = std::move(id);
  o.producer = std::move(producer);
  o.message_size = 40;
  if (!payload.empty()) {
    o.payload.variant = 1;
    o.payload.bytes = bytes(payload);
  }
  return o;
}

std::shared_ptr<const void> producer() { return std::make_shared<int>(0); }

std::vector<std::string> ids(const RetainedBatch& batch) {
  std::vector<std::string> out;
  for (const auto& o : *batch)
    out.push_back(o.id + (o.payload.bytes ? ":" + std::to_string(o.payload.bytes->size()) : ""));
  return out;
}

TEST(DedupeRetained, RepeatsOfAMessageGoAndEverythingElseKeepsItsOrder) {
  const auto p1 = producer(), p2 = producer(), p3 = producer();
  struct Case {
    const char* name;
    std::vector<RetainedOccurrence> batch;
    std::vector<std::string> kept;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"one occurrence", {occurrence("A", p1, "x")}, {"A:1"}, 0},
      {"same producer twice", {occurrence("A", p1, "x"), occurrence("A", p1, "yy")}, {"A:1"}, 1},
      {"identical payload, other producers", {occurrence("A", p1, "xyz"), occurrence("A", p2, "xyz")}, {"A:3"}, 1},
      {"other payload, other producer", {occurrence("A", p1, "x"), occurrence("A", p2, "yy")}, {"A:1", "A:2"}, 0},
      {"same producer, other message", {occurrence("A", p1, "x"), occurrence("B", p1, "x")}, {"A:1", "B:1"}, 0},
      {"repeats among others",
       {occurrence("A", p1, "x"), occurrence("B", p2, "yy"), occurrence("A", p1, "x"), occurrence("C", p3, "zzz"),
        occurrence("B", p3, "yy")},
       {"A:1", "B:2", "C:3"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> duplicates{5};
    auto batch = std::make_shared<const std::vector<RetainedOccurrence>>(c.batch);
    auto out = dedupe_retained(batch, duplicates);
    EXPECT_EQ(ids(out), c.kept);
    EXPECT_EQ(duplicates.load(), 5 + c.dropped);
    EXPECT_EQ(out == batch, c.dropped == 0) << "a batch without repeats is handed back as it is";
  }
}

// Past eight remembered occurrences of one message, further ones are kept unchecked.
TEST(DedupeRetained, AMessageRemembersAtMostEightOccurrences) {
  std::vector<RetainedOccurrence> batch;
  std::vector<std::shared_ptr<const void>> producers;
  for (int i = 0; i < 8; ++i) {
    producers.push_back(producer());
    batch.push_back(occurrence("A", producers.back(), std::string(static_cast<std::size_t>(i) + 1, 'p')));
  }
  batch.push_back(occurrence("A", producers.front(), "p"));  // repeats the first, but the table is full
  std::atomic<std::uint64_t> duplicates{0};
  auto shared = std::make_shared<const std::vector<RetainedOccurrence>>(batch);
  EXPECT_EQ(dedupe_retained(shared, duplicates), shared);
  EXPECT_EQ(duplicates.load(), 0u);
}

TEST(LiveRetention, AnEqualOccurrenceMergesItsFlagsAndAsksForNothing) {
  LiveRetention retention;
  const auto p = producer();
  auto first = occurrence("A", p, "abc");
  first.mergeable = true;
  first.flags = 0b001;
  auto r1 = retention.retain_live_pending(first, false);
  EXPECT_TRUE(r1.schedule_flush);
  EXPECT_EQ(retention.size(), 43u);

  auto again = first;
  again.flags = 0b100;
  auto r2 = retention.retain_live_pending(again, true);
  EXPECT_FALSE(r2.schedule_flush);
  ASSERT_NE(r2.completion, nullptr) << "asked for, so handed out even on a merge";
  EXPECT_EQ(retention.count(), 1u);
  EXPECT_EQ(retention.size(), 43u) << "a merge adds no size";

  auto other_payload = first;
  other_payload.payload.code = 7;
  auto r3 = retention.retain_live_pending(other_payload, true);
  EXPECT_FALSE(r3.schedule_flush) << "one flush is scheduled already";
  EXPECT_EQ(r3.completion, r2.completion) << "one completion shared by every asker";
  EXPECT_EQ(retention.count(), 2u);

  auto not_mergeable = first;
  not_mergeable.mergeable = false;
  (void)retention.retain_live_pending(not_mergeable, false);
  EXPECT_EQ(retention.count(), 3u);

  auto taken = retention.take_for_flush();
  ASSERT_EQ(taken.items.size(), 3u);
  EXPECT_EQ(taken.items[0].flags, 0b101);
  EXPECT_EQ(taken.size, 129u);
  ASSERT_EQ(taken.completion, r2.completion);
  auto listener = r2.completion->listen();
  taken.completion->settle(true);
  EXPECT_TRUE(listener.notified());
  EXPECT_TRUE(r3.completion->durable());

  auto next = retention.retain_live_pending(first, false);
  EXPECT_TRUE(next.schedule_flush) << "the flush that took them lets the next one be scheduled";
  EXPECT_GT(next.flush_token, r1.flush_token);
}

TEST(LiveRetention, TheRetainedSizeSaturates) {
  LiveRetention retention;
  auto big = occurrence("A", producer(), "x");
  big.message_size = ~std::uint64_t{0} - 1;
  (void)retention.retain_live_pending(big, false);
  (void)retention.retain_live_pending(occurrence("B", producer(), "yy"), false);
  EXPECT_EQ(retention.size(), ~std::uint64_t{0});
}

}  // namespace
}  // namespace orvalis::persistence
