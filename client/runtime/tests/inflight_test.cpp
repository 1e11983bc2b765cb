#include "orvalis/runtime_impl/inflight.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include <map>

#include "platform/log/testing.h"

namespace orvalis::runtime_impl {
namespace {

namespace rt = zadazi::runtime;

struct Attempt {
  int id = 0;
};

TEST(InflightGuardTest, RefreshSlotKeepsANewerAttempt) {
  auto slot = std::make_shared<MediaConnRefreshSlot<Attempt>>();
  auto a = std::make_shared<Attempt>(Attempt{1});
  auto b = std::make_shared<Attempt>(Attempt{2});
  {
    slot->attempt = a;
    SharedRefreshGuard<Attempt> guard_a(slot, a);
    slot->attempt = b;  // replaced while A still ran
  }
  EXPECT_EQ(slot->attempt, b);
  {
    SharedRefreshGuard<Attempt> guard_b(slot, b);
    SharedRefreshGuard<Attempt> moved(std::move(guard_b));  // released once, by the moved-to guard
    EXPECT_EQ(slot->attempt, b);
  }
  EXPECT_EQ(slot->attempt, nullptr);
  EXPECT_EQ(b.use_count(), 1);  // the slot's reference went
}

TEST(InflightGuardTest, CollectionWritersWakeListenersEvenWhenNothingIsRemoved) {
  auto registry = std::make_shared<CollectionWriterRegistry>();
  constexpr std::uint8_t kRegular = 3;
  struct Case {
    std::string_view name;
    std::uint64_t guard_writer;
    std::optional<std::uint64_t> registered_before;
    std::optional<std::uint64_t> registered_after;
  } cases[] = {
      {"own writer removed", 7, 7, std::nullopt},
      {"newer writer survives", 7, 8, 8},
      {"already removed", 7, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry->writers.clear();
    if (c.registered_before) registry->writers[kRegular] = {*c.registered_before, 0};
    rt::EventListener first = registry->changed.listen();
    rt::EventListener second = registry->changed.listen();
    { CollectionWriterGuard guard(registry, c.guard_writer, kRegular); }
    auto it = registry->writers.find(kRegular);
    EXPECT_EQ(it == registry->writers.end() ? std::nullopt : std::optional(it->second.writer_id), c.registered_after);
    EXPECT_TRUE(first.notified());
    EXPECT_TRUE(second.notified());
  }
}

struct ReuploadEntry {
  std::string key;
};
struct Companion {};
struct FakeClient {
  ReuploadRegistry<ReuploadEntry, Companion> registry;
  ReuploadRegistry<ReuploadEntry, Companion>& reupload_registry() { return registry; }
};

TEST(InflightGuardTest, ReuploadGuardTouchesNothingOnceTheClientIsGone) {
  auto client = std::make_shared<FakeClient>();
  auto entry = std::make_shared<ReuploadEntry>(ReuploadEntry{"msg-1"});
  auto newer = std::make_shared<ReuploadEntry>(ReuploadEntry{"msg-1"});
  client->registry.requests["msg-1"] = {entry, {}};
  { ReuploadInflightGuard<FakeClient, ReuploadEntry> guard(client, entry); }
  EXPECT_TRUE(client->registry.requests.empty());
  EXPECT_EQ(entry.use_count(), 1);

  client->registry.requests["msg-1"] = {newer, {}};
  { ReuploadInflightGuard<FakeClient, ReuploadEntry> guard(client, entry); }
  EXPECT_EQ(client->registry.requests.at("msg-1").first, newer);

  ReuploadInflightGuard<FakeClient, ReuploadEntry> orphan(client, newer);
  std::weak_ptr<FakeClient> weak = client;
  client.reset();
  EXPECT_TRUE(weak.expired());
  // The guard's drop must not reach the freed registry (ASan catches it if it did).
}

struct BootstrapKey {
  std::string jid;
  auto operator<=>(const BootstrapKey&) const = default;
};
struct BootstrapKeyHash {
  std::size_t operator()(const BootstrapKey& k) const { return std::hash<std::string>()(k.jid); }
};

TEST(InflightGuardTest, AdvBootstrapReleasesOnlyItsOwnAttempt) {
  using Registry = AdvBootstrapRegistry<BootstrapKey, Attempt, BootstrapKeyHash>;
  using Guard = AdvBootstrapGuard<BootstrapKey, Attempt, BootstrapKeyHash>;
  auto registry = std::make_shared<Registry>();
  auto a = std::make_shared<Attempt>(Attempt{1});
  auto b = std::make_shared<Attempt>(Attempt{2});
  registry->attempts[{"k"}] = b;
  { Guard guard(registry, a, {"k"}); }
  EXPECT_EQ(registry->attempts.at({"k"}), b);
  { Guard guard(registry, b, {"k"}); }
  EXPECT_TRUE(registry->attempts.empty());
}

struct Waiter {
  std::uint64_t token = 0;
  bool streaming = false;
  std::shared_ptr<int> sender;  // the waiter's sending end
};

TEST(InflightGuardTest, IqWaitersAndTheStreamingCount) {
  auto registry = std::make_shared<IqWaiterRegistry<Waiter>>();
  auto sender = std::make_shared<int>(0);
  std::weak_ptr<int> receiver = sender;
  registry->waiters["s1"] = {1, true, std::move(sender)};
  registry->waiters["p1"] = {2, false, nullptr};
  registry->waiters["s2"] = {3, true, nullptr};
  registry->streaming = 2;

  { IqWaiterGuard<Waiter> guard("s1", registry, 1); }
  EXPECT_EQ(registry->streaming.load(), 1u);
  EXPECT_TRUE(receiver.expired());  // the sending end went with the record
  { IqWaiterGuard<Waiter> guard("p1", registry, 2); }
  EXPECT_EQ(registry->streaming.load(), 1u);
  { IqWaiterGuard<Waiter> guard("s2", registry, 99); }  // replaced meanwhile: not ours
  EXPECT_EQ(registry->streaming.load(), 1u);
  EXPECT_EQ(registry->waiters.count("s2"), 1u);
  { IqWaiterGuard<Waiter> guard("s1", registry, 1); }  // already gone
  EXPECT_EQ(registry->streaming.load(), 1u);
  EXPECT_EQ(registry->waiters.size(), 1u);
}

struct SecretEntry {
  std::string key;
  int value = 0;
};

struct FakeSecretBuffer {
  explicit FakeSecretBuffer(rt::Runtime& r, bool immediate) : rt(r), immediate(immediate) {}
  std::mutex& mutex() {
    ++locks;
    return m;
  }
  void insert(SecretEntry e, std::size_t limit) {
    EXPECT_EQ(limit, std::numeric_limits<std::size_t>::max());
    entries[e.key] = e.value;
  }
  bool immediate_persist() const { return immediate; }
  rt::Task<void> persist() {
    ++persisted;
    co_return;
  }
  void schedule_flush() { ++flushes; }
  rt::Runtime& runtime() { return rt; }

  rt::Runtime& rt;
  bool immediate;
  std::mutex m;
  int locks = 0, persisted = 0, flushes = 0;
  std::map<std::string, int> entries;
};

TEST(InflightGuardTest, SecretBackpressureForcesHeldEntriesIntoTheBuffer) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Warn);
  rt::TestRuntime runtime;
  using Guard = SecretBackpressureGuard<FakeSecretBuffer, SecretEntry>;

  auto idle = std::make_shared<FakeSecretBuffer>(runtime, false);
  { Guard guard(idle, {}); }
  EXPECT_EQ(idle->locks, 0);
  EXPECT_EQ(idle->flushes, 0);
  EXPECT_TRUE(sink.take().empty());

  auto buffer = std::make_shared<FakeSecretBuffer>(runtime, false);
  buffer->entries["a"] = 1;
  { Guard guard(buffer, {{"a", 10}, {"b", 2}, {"c", 3}}); }
  EXPECT_EQ(buffer->entries, (std::map<std::string, int>{{"a", 10}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(buffer->flushes, 1);
  EXPECT_EQ(buffer->persisted, 0);

  auto immediate = std::make_shared<FakeSecretBuffer>(runtime, true);
  { Guard guard(immediate, {{"x", 1}}); }
  EXPECT_EQ(immediate->persisted, 0);  // runs as its own task
  runtime.run_until_idle();
  EXPECT_EQ(immediate->persisted, 1);
  EXPECT_EQ(immediate->flushes, 0);

  auto handed = std::make_shared<FakeSecretBuffer>(runtime, false);
  {
    Guard guard(handed, {{"y", 1}});
    EXPECT_EQ(guard.take_entries().size(), 1u);
  }
  EXPECT_EQ(handed->locks, 0);

  auto records = sink.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "orvalis::msg_secret_buffer");
  EXPECT_EQ(records[0].message, "message-secret queue dropped mid-backpressure; force-buffered 3 entries");
  EXPECT_EQ(records[1].message, "message-secret queue dropped mid-backpressure; force-buffered 1 entry");
}

}  // namespace
}  // namespace orvalis::runtime_impl
