// The builder's check of the pending-inbound journal when durability hooks are given: against a real store
// file, against a store that fails or misanswers one journal operation, and on a runtime that drops the
// probe before it answers.
#include <orvalis/client/durability_hooks.h>
#include <orvalis/client/pending_inbound_probe.h>
#include <velmora_test/transport_dial.h>
#include <zadazi/runtime/asio_runtime.h>

#include <mutex>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "velmora_test/forwarding_backend.h"

namespace orvalis::client {
namespace {

using testing::FakeHttp;
using testing::StoreOnDisk;

constexpr std::string_view kUnsupported =
    "the configured backend does not support the pending-inbound journal required by durability hooks: ";

class AcceptingHook final : public InboundDurabilityHook {
 public:
  zadazi::runtime::Task<HookResult> commit(std::shared_ptr<Client>,
                                           std::shared_ptr<const std::vector<CommitSummary>>) override {
    co_return HookResult{};
  }
};

class AcceptingHistoryHook final : public HistorySyncDurabilityHook {
 public:
  zadazi::runtime::Task<HookResult> persist(const HistorySyncReceiptTarget&, const HistorySyncSummary&,
                                            zadazi::base::Bytes) override {
    co_return HookResult{};
  }
  zadazi::runtime::Task<HookResult> confirm_durable(const HistorySyncReceiptTarget&, const HistorySyncSummary&,
                                                    zadazi::base::Bytes) override {
    co_return HookResult{};
  }
};

// How the recording store answers one journal operation.
enum class Answer { Forward, Fail, AppliedWithoutWrite, Conflict };

// The real store, with every journal operation of the probe recorded (name and key) and one of them changed.
class RecordingJournal final : public store::testing::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;

  std::string changed_op;
  Answer answer = Answer::Forward;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  store::StoreTask<std::optional<store::PendingInboundRecord>> read_pending_inbound_bounded(
      const store::PendingInboundKey& key, std::uint64_t limit, store::OwnerHandle owner) const override {
    if (record("read", key)) co_return std::unexpected(store::StoreError::validation("journal off"));
    co_return co_await inner_->read_pending_inbound_bounded(key, limit, std::move(owner));
  }
  store::StoreTask<std::optional<store::GroupPendingMatch>> read_pending_inbound_group_bounded(
      const store::PendingInboundKey& key, std::uint64_t limit, store::OwnerHandle owner) const override {
    if (record("group_read", key)) co_return std::unexpected(store::StoreError::validation("journal off"));
    co_return co_await inner_->read_pending_inbound_group_bounded(key, limit, std::move(owner));
  }
  store::StoreTask<store::PendingCasOutcome> replace_pending_inbound_if(const store::PendingInboundKey& key,
                                                                        store::PayloadFingerprint expected,
                                                                        store::PendingInboundRecord replacement,
                                                                        std::uint64_t limit) const override {
    if (record("replace", key)) co_return std::unexpected(store::StoreError::validation("journal off"));
    if (changed_op == "replace" && answer == Answer::AppliedWithoutWrite) co_return store::PendingCasOutcome::Applied;
    if (changed_op == "replace" && answer == Answer::Conflict) co_return store::PendingCasOutcome::Conflict;
    co_return co_await inner_->replace_pending_inbound_if(key, expected, std::move(replacement), limit);
  }
  store::StoreTask<store::PendingCasOutcome> delete_pending_inbound_if(const store::PendingInboundKey& key,
                                                                       store::PayloadFingerprint expected,
                                                                       store::OwnerHandle owner,
                                                                       std::uint64_t limit) const override {
    if (record("delete", key)) co_return std::unexpected(store::StoreError::validation("journal off"));
    if (changed_op == "delete" && answer == Answer::Conflict) co_return store::PendingCasOutcome::Conflict;
    if (changed_op == "delete" && answer == Answer::AppliedWithoutWrite) co_return store::PendingCasOutcome::Applied;
    co_return co_await inner_->delete_pending_inbound_if(key, expected, std::move(owner), limit);
  }

 private:
  // True when this operation is to fail.
  bool record(const char* op, const store::PendingInboundKey& key) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(op) + " " + key.chat + " " + key.sender + " " + key.id);
    return changed_op == op && answer == Answer::Fail;
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

// Forwards everything but spawned work, which it destroys unstarted.
class DroppingRuntime final : public zadazi::runtime::Runtime {
 public:
  explicit DroppingRuntime(std::shared_ptr<zadazi::runtime::Runtime> inner) : inner_(std::move(inner)) {}
  zadazi::runtime::Task<void> yield_now() override { return inner_->yield_now(); }
  zadazi::runtime::TaskHandle spawn(zadazi::runtime::Task<void>) override { return {}; }
  void spawn_detached(zadazi::runtime::Task<void>) override {}
  zadazi::runtime::Task<void> sleep(zadazi::runtime::Duration d) override { return inner_->sleep(d); }
  zadazi::runtime::Task<void> spawn_blocking(zadazi::runtime::BlockingJob job) override {
    return inner_->spawn_blocking(std::move(job));
  }
  std::uint32_t yield_interval() const override { return inner_->yield_interval(); }
  zadazi::runtime::TimePoint now() const override { return inner_->now(); }
  boost::asio::any_io_executor executor() override { return inner_->executor(); }

 private:
  std::shared_ptr<zadazi::runtime::Runtime> inner_;
};

const store::PendingInboundKey kProbeKey{"0@g.us", "0:1@s.whatsapp.net", "probe"};

struct JournalProbeTest : ::testing::Test {
  std::shared_ptr<zadazi::runtime::AsioRuntime> rt = *zadazi::runtime::AsioRuntime::start();
  StoreOnDisk disk{rt, [this](auto task) { return rt->block_on(std::move(task)); }};
  std::shared_ptr<RecordingJournal> journal = std::make_shared<RecordingJournal>(disk.store);
  std::shared_ptr<transport::TransportFactory> factory = velmora_test::transport_factory("ws://127.0.0.1:9/ws/chat");

  ~JournalProbeTest() override { rt->shutdown(); }

  // The device record over the recording store, so that the probe goes through it.
  std::shared_ptr<persistence::PersistenceManager> over_journal() {
    auto opened = rt->block_on(persistence::PersistenceManager::open(journal, *rt));
    EXPECT_TRUE(opened && *opened);
    return opened && *opened ? **opened : nullptr;
  }
  ClientBuilder builder(ClientDurabilityConfig hooks, std::shared_ptr<persistence::PersistenceManager> pm = nullptr) {
    ClientBuilder b;
    b.runtime(rt)
        .persistence_manager(pm ? std::move(pm) : over_journal())
        .transport_factory(factory)
        .http_client(std::make_shared<FakeHttp>())
        .durability_hooks(std::move(hooks));
    return b;
  }
  static ClientDurabilityConfig inbound_hook() { return {std::make_shared<AcceptingHook>(), nullptr}; }

  std::optional<store::PendingInboundRecord> probe_row() {
    auto row = rt->block_on(disk.store->read_pending_inbound_bounded(kProbeKey, 64, nullptr));
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : std::nullopt;
  }
};

TEST_F(JournalProbeTest, EitherHookProbesTheRealStoreInOrderAndLeavesNoRow) {
  const std::vector<std::string> expected_calls = {
      "read 0@g.us 0:1@s.whatsapp.net probe",   "replace 0@g.us 0:1@s.whatsapp.net probe",
      "read 0@g.us 0:1@s.whatsapp.net probe",   "group_read 0@g.us 0@s.whatsapp.net probe",
      "delete 0@g.us 0:1@s.whatsapp.net probe", "read 0@g.us 0:1@s.whatsapp.net probe"};
  struct Case {
    const char* name;
    ClientDurabilityConfig hooks;
  };
  const Case cases[] = {
      {"inbound", {std::make_shared<AcceptingHook>(), nullptr}},
      {"history sync", {nullptr, std::make_shared<AcceptingHistoryHook>()}},
      {"both", {std::make_shared<AcceptingHook>(), std::make_shared<AcceptingHistoryHook>()}},
  };
  for (const auto& c : cases) {
    journal = std::make_shared<RecordingJournal>(disk.store);
    auto built = builder(c.hooks).build();
    ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().message();
    EXPECT_EQ(journal->calls(), expected_calls) << c.name;
    EXPECT_EQ((*built)->durability_hooks().inbound, c.hooks.inbound) << c.name;
    EXPECT_EQ((*built)->durability_hooks().history_sync, c.hooks.history_sync) << c.name;
    EXPECT_FALSE(probe_row()) << c.name;
    (*built)->shutdown();
  }
}

// The store probed is the one the persistence manager was opened over.
TEST_F(JournalProbeTest, ProbesThePersistenceStore) {
  ClientBuilder b;
  b.runtime(rt)
      .persistence_manager(disk.pm)
      .transport_factory(factory)
      .http_client(std::make_shared<FakeHttp>())
      .durability_hooks(inbound_hook());
  auto built = b.build();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_FALSE(probe_row());
  (*built)->shutdown();
}

// A probe interrupted between its write and its delete leaves its row; the next build must still pass.
TEST_F(JournalProbeTest, RowOfAnInterruptedProbeDoesNotBlockLaterBuilds) {
  ASSERT_TRUE(rt->block_on(disk.store->store_pending_inbound(kProbeKey.chat, kProbeKey.sender, kProbeKey.id,
                                                             zadazi::base::Bytes::copy_from("probe"))));
  ASSERT_TRUE(probe_row());
  auto built = builder(inbound_hook()).build();
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_FALSE(probe_row());
  (*built)->shutdown();
}

TEST_F(JournalProbeTest, JournalFaultEndsTheBuildWithItsText) {
  struct Case {
    const char* op;
    Answer answer;
    std::string detail;
  };
  const Case cases[] = {
      {"read", Answer::Fail, "data validation failed: journal off"},
      {"replace", Answer::Fail, "data validation failed: journal off"},
      {"group_read", Answer::Fail, "data validation failed: journal off"},
      {"delete", Answer::Fail, "data validation failed: journal off"},
      {"replace", Answer::Conflict, "pending-inbound conditional insert did not apply"},
      {"replace", Answer::AppliedWithoutWrite, "bounded pending-inbound CAS did not round-trip and clean up"},
      {"delete", Answer::Conflict, "bounded pending-inbound CAS did not round-trip and clean up"},
      // A delete that claims success but leaves the row is caught by the last read.
      {"delete", Answer::AppliedWithoutWrite, "bounded pending-inbound CAS did not round-trip and clean up"},
  };
  for (const auto& c : cases) {
    journal = std::make_shared<RecordingJournal>(disk.store);
    journal->changed_op = c.op;
    journal->answer = c.answer;
    auto built = builder(inbound_hook()).build();
    ASSERT_FALSE(built.has_value()) << c.op;
    EXPECT_EQ(built.error().kind(), ClientBuildError::Kind::JournalUnsupported) << c.op;
    EXPECT_EQ(built.error().message(), std::string(kUnsupported) + c.detail) << c.op;
    // Clean for the next case.
    ASSERT_TRUE(rt->block_on(disk.store->delete_pending_inbound(kProbeKey.chat, kProbeKey.sender, kProbeKey.id)));
  }
}

TEST_F(JournalProbeTest, ProbeDroppedBeforeItAnswersEndsTheBuild) {
  auto b = builder(inbound_hook());
  b.runtime(std::make_shared<DroppingRuntime>(rt));
  auto built = b.build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), std::string(kUnsupported) + "pending-inbound probe worker stopped");
  EXPECT_TRUE(journal->calls().empty());
}

TEST_F(JournalProbeTest, BuildOnARuntimeThreadIsRefusedInsteadOfHanging) {
  auto pm = over_journal();
  auto message =
      rt->block_on([](JournalProbeTest* self,
                      std::shared_ptr<persistence::PersistenceManager> pm) -> zadazi::runtime::Task<std::string> {
        auto built = self->builder(inbound_hook(), std::move(pm)).build();
        co_return built ? std::string("built") : built.error().message();
      }(this, std::move(pm)));
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, std::string(kUnsupported) + "pending-inbound probe cannot be awaited on a runtime thread");
  EXPECT_TRUE(journal->calls().empty());
}

TEST_F(JournalProbeTest, WithoutHooksTheStoreIsNotProbed) {
  auto built = builder({}).build();
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(journal->calls().empty());
  EXPECT_EQ((*built)->durability_hooks().inbound, nullptr);
  (*built)->shutdown();
}

}  // namespace
}  // namespace orvalis::client
