#include "orvalis/runtime_impl/commit_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/testing.h"

namespace orvalis::runtime_impl {
namespace {

namespace base = zadazi::base;

struct Entry {
  std::string id;
  std::uint64_t size = 0;
  std::uint64_t weight() const noexcept { return size; }
};

std::vector<std::string> ids(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.id);
  return out;
}

TEST(CommitBatch, AFailedCommitPutsItsEntriesFirstAndLogsTheCount) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Warn);
  auto batch = std::make_shared<CommitBatch<Entry>>();
  batch->committing = true;
  auto taken = std::make_shared<const std::vector<Entry>>(std::vector<Entry>{{"a", 10}, {"b", 20}, {"c", 30}});
  {
    InflightCommitGuard<Entry> guard(batch, taken);
    // Two messages arrive while the commit runs.
    std::lock_guard lock(batch->mutex);
    batch->entries = {{"d", 1}, {"e", 2}};
    batch->weight = 3;
  }
  EXPECT_EQ(ids(batch->entries), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(batch->weight, 63u);
  EXPECT_FALSE(batch->committing);
  const auto records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "orvalis::message::commit_batch");
  EXPECT_EQ(records[0].message,
            "Restored 5 uncommitted inbound messages to the batch after a failed or cancelled commit");
}

TEST(CommitBatch, ADisarmedGuardChangesNothing) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Warn);
  auto batch = std::make_shared<CommitBatch<Entry>>();
  batch->committing = true;
  batch->entries = {{"new", 4}};
  batch->weight = 4;
  {
    InflightCommitGuard<Entry> guard(batch, std::make_shared<const std::vector<Entry>>(std::vector<Entry>{{"a", 1}}),
                                     std::make_shared<CommitCompletion>());
    guard.disarm();
  }
  EXPECT_EQ(ids(batch->entries), std::vector<std::string>{"new"});
  EXPECT_EQ(batch->weight, 4u);
  EXPECT_TRUE(batch->committing) << "the commit flag is the commit's own after a success";
  EXPECT_EQ(batch->completion, nullptr);
  EXPECT_TRUE(sink.take().empty());
}

TEST(CommitBatch, TheCompletionSignalGoesBackOrIsClosed) {
  auto taken = [] { return std::make_shared<const std::vector<Entry>>(std::vector<Entry>{{"a", 1}}); };
  {
    auto batch = std::make_shared<CommitBatch<Entry>>();
    auto signal = std::make_shared<CommitCompletion>();
    { InflightCommitGuard<Entry> guard(batch, taken(), signal); }
    EXPECT_EQ(batch->completion, signal);
    EXPECT_EQ(signal->state(), CommitCompletion::State::Pending);
  }
  {
    auto batch = std::make_shared<CommitBatch<Entry>>();
    auto held = std::make_shared<CommitCompletion>();
    batch->completion = held;
    auto signal = std::make_shared<CommitCompletion>();
    { InflightCommitGuard<Entry> guard(batch, taken(), signal); }
    EXPECT_EQ(batch->completion, held);
    EXPECT_EQ(signal->state(), CommitCompletion::State::Closed);
    EXPECT_EQ(held->state(), CommitCompletion::State::Pending);
  }
}

TEST(CommitBatch, EntryWeightSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(commit_entry_weight(120, std::nullopt), 120u);
  EXPECT_EQ(commit_entry_weight(120, 30), 150u);
  EXPECT_EQ(commit_entry_weight(120, kMax - 10), kMax);
  EXPECT_EQ(commit_entry_weight(10, kMax - 10), kMax);
  EXPECT_EQ(commit_entry_weight(0, kMax), kMax);
}

TEST(RetainedEntries, StopAtTheFirstRecordThatDoesNotDecode) {
  const std::vector<std::string> records = {"m1", "m2", "bad", "m4"};
  std::vector<std::size_t> indexes;
  RetainedEntries<std::string, Entry> walk(
      records, [&](const std::string& r, std::size_t index) -> std::expected<Entry, base::DynError> {
        indexes.push_back(index);
        if (r == "bad") return std::unexpected(base::make_error("invalid protobuf in retained record"));
        return Entry{r, r.size()};
      });
  std::vector<Entry> got;
  while (auto e = walk.next()) got.push_back(std::move(*e));
  EXPECT_EQ(ids(got), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 1, 2})) << "the fourth record is never read";
  EXPECT_FALSE(walk.next().has_value());
  auto failure = walk.take_failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message(), "invalid protobuf in retained record");

  RetainedEntries<std::string, Entry> clean(
      std::span<const std::string>(records.data(), 2),
      [](const std::string& r, std::size_t) -> std::expected<Entry, base::DynError> {
        return Entry{r, 1};
      });
  std::size_t count = 0;
  while (clean.next()) ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(clean.take_failure().has_value());
}

}  // namespace
}  // namespace orvalis::runtime_impl
