// One collection of a sync reply processed against a real keyed store file: the snapshot and each patch are
// committed as they are verified, tampered input is refused with the store unchanged, a failure after a
// commit carries the committed mutations, and the state survives a reopen of the file.
#include <gtest/gtest.h>
#include <orvalis/appstate/collection.h>
#include <orvalis/sqlite_storage/sqlite_store.h>
#include <orvalis/sqlite_storage/testing/temp_dir.h>
#include <zadazi/appstate/errors.h>
#include <zadazi/runtime/test_runtime.h>

#include <functional>

#include "fixture.h"

namespace orvalis::appstate {
namespace {

using sqlite_storage::SqliteStore;
using zadazi::appstate::SyncdOperation;
using zadazi::appstate::WAPatchName;
using zadazi::runtime::TestRuntime;
namespace za = zadazi::appstate;

const std::string kA = R"(["pin_v1","1@s.whatsapp.net"])";
const std::string kB = R"(["archive","2@s.whatsapp.net"])";
const std::string kC = R"(["mute","3@s.whatsapp.net"])";

class CollectionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reopen();
    store::AppStateSyncKey key;
    const auto data = za::testing::key_data(9);
    key.key_data = zadazi::crypto::Secret<32>(std::span<const std::uint8_t, 32>(data.data(), 32));
    key.timestamp = 1700000000;
    ASSERT_TRUE(run(store_->set_app_state_sync_key(za::bytes_of(c_.key_id), key)));
  }
  void reopen() {
    processor_.reset();
    store_.reset();
    sqlite_storage::SqliteStoreConfig config;
    config.key.emplace(std::span<const std::uint8_t, 32>(sqlite_storage::testing::kTestKey));
    auto opened = rt_->run(SqliteStore::open(rt_, dir_.file("session.db"), std::move(config)));
    ASSERT_TRUE(opened && *opened);
    store_ = **opened;
    processor_ = std::make_shared<AppStateProcessor>(store_, rt_);
  }
  template <typename T>
  T run(zadazi::runtime::Task<T> task) {
    auto out = rt_->run(std::move(task));
    EXPECT_TRUE(out.has_value()) << "the task did not finish";
    return std::move(*out);
  }
  CollectionOutcome process(CollectionSyncResult result, bool validate = true) {
    return run(process_collection_reply(*processor_, std::move(result), std::nullopt, validate));
  }
  std::optional<store::HashState> stored() { return *run(store_->get_app_state_version(c_.name)); }
  std::optional<store::Bytes> stored_mac(const std::string& index_json) {
    const auto index = za::compute_index_mac(c_.keys.index_key, za::bytes_of(index_json));
    return *run(store_->get_app_state_mutation_mac(c_.name, index));
  }
  CollectionSyncResult result() {
    CollectionSyncResult r;
    r.name = WAPatchName::RegularHigh;
    return r;
  }
  // A snapshot of A and B at version 1, committed.
  ProcessedCollection committed_snapshot() {
    auto r = result();
    r.snapshot = c_.snapshot(1, {c_.mutation(SyncdOperation::SET, kA), c_.mutation(SyncdOperation::SET, kB)});
    auto done = process(std::move(r));
    EXPECT_TRUE(done) << done.error().message();
    return std::move(*done);
  }
  za::PreviousValueMacs stored_macs(std::initializer_list<std::string> indexes) {
    za::PreviousValueMacs out;
    for (const auto& i : indexes) {
      if (auto mac = stored_mac(i)) {
        const auto index = za::compute_index_mac(c_.keys.index_key, za::bytes_of(i));
        out[std::string(index.begin(), index.end())] = std::vector<std::uint8_t>(mac->begin(), mac->end());
      }
    }
    return out;
  }

  sqlite_storage::testing::TempDir dir_;
  std::shared_ptr<TestRuntime> rt_ = std::make_shared<TestRuntime>();
  std::shared_ptr<SqliteStore> store_;
  std::shared_ptr<AppStateProcessor> processor_;
  za::testing::Collection c_;
};

TEST_F(CollectionStoreTest, SnapshotAndPatchesAreCommittedAndSurviveAReopen) {
  auto snap = committed_snapshot();
  ASSERT_EQ(snap.mutations.size(), 2u);
  auto r = result();
  const auto p2 = c_.patch(2, {c_.mutation(SyncdOperation::REMOVE, kA), c_.mutation(SyncdOperation::SET, kC)},
                           snap.state, stored_macs({kA, kC}));
  za::HashState after2 = snap.state;
  after2.version = 2;
  {
    const auto before = stored_macs({kA, kC});
    za::PatchValueLookup lookup(p2.mutations, before);
    (void)za::apply_mutations(after2, p2.mutations, [&](std::string_view i, std::size_t p) { return lookup(i, p); });
  }
  r.patches.push_back(p2);
  r.patches.push_back(c_.patch(3, {c_.mutation(SyncdOperation::SET, kB, false)}, after2, stored_macs({kB})));
  auto done = process(std::move(r));
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(done->mutations.size(), 3u);
  EXPECT_EQ(done->mutations[0].operation, SyncdOperation::REMOVE);
  EXPECT_EQ(done->mutations[1].index[0], "mute");
  EXPECT_EQ(done->mutations[2].value->pin_action->pinned, false);
  EXPECT_EQ(done->state.version, 3u);
  EXPECT_TRUE(done->state.bootstrapped);
  EXPECT_EQ(done->result.patches.size(), 2u);
  EXPECT_FALSE(stored_mac(kA));
  EXPECT_TRUE(stored_mac(kC));

  reopen();
  auto reloaded = stored();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(from_store(*reloaded), done->state);
  // The next patch verifies against what the file kept: hash, version and value MACs.
  auto next = result();
  next.patches.push_back(c_.patch(4, {c_.mutation(SyncdOperation::REMOVE, kC)}, done->state, stored_macs({kC})));
  auto applied = process(std::move(next));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->state.version, 4u);
  EXPECT_FALSE(stored_mac(kC));
}

struct Tamper {
  const char* name;
  std::function<void(message_schema::SyncdPatch&)> change;
  std::string message;
};

TEST_F(CollectionStoreTest, TamperedPatchesLeaveTheStoreUnchanged) {
  const Tamper cases[] = {
      {"patch MAC", [](auto& p) { (*p.patch_mac)[0] ^= 1; }, "patch MAC mismatch"},
      {"value MAC", [](auto& p) { p.mutations[0].record->value->blob->back() ^= 1; }, "patch MAC mismatch"},
      {"ciphertext", [](auto& p) { (*p.mutations[0].record->value->blob)[30] ^= 1; }, "mismatching content MAC"},
      {"index MAC", [](auto& p) { (*p.mutations[0].record->index->blob)[0] ^= 1; }, "mismatching index MAC"},
      {"version skipped", [](auto& p) { p.version->version = 3; }, "patch version mismatch: expected 2, got 3"},
      {"key never shared", [](auto& p) { p.key_id->id = "unknown"; }, "didn't find app state key"},
      {"no snapshot MAC", [](auto& p) { p.snapshot_mac.reset(); }, "patch snapshot MAC mismatch"},
  };
  auto snap = committed_snapshot();
  const auto before = stored();
  ASSERT_TRUE(before);
  const auto mac_a = stored_mac(kA);
  for (const auto& tc : cases) {
    auto r = result();
    auto patch = c_.patch(2, {c_.mutation(SyncdOperation::SET, kA, false)}, snap.state, stored_macs({kA}));
    tc.change(patch);
    r.patches.push_back(std::move(patch));
    auto done = process(std::move(r));
    ASSERT_FALSE(done) << tc.name;
    EXPECT_EQ(done.error().message(), tc.message) << tc.name;
    EXPECT_EQ(stored(), before) << tc.name;
    EXPECT_EQ(stored_mac(kA), mac_a) << tc.name;
  }
}

TEST_F(CollectionStoreTest, TamperedSnapshotsAreRefusedWithTheirKindAndNothingStored) {
  using Kind = za::AppStateError::Kind;
  const std::pair<std::size_t, Kind> cases[] = {
      {std::size_t(-1), Kind::SnapshotMACMismatch},  // the value MAC, which the hash covers
      {20, Kind::MismatchingContentMAC},             // the ciphertext, which only the value MAC covers
  };
  for (const auto& [offset, want] : cases) {
    auto r = result();
    r.snapshot = c_.snapshot(1, {c_.mutation(SyncdOperation::SET, kA)});
    auto& blob = *r.snapshot->records[0].value->blob;
    blob[offset == std::size_t(-1) ? blob.size() - 1 : offset] ^= 1;
    auto done = process(std::move(r));
    ASSERT_FALSE(done);
    const auto* kind = zadazi::base::find_in_chain<za::AppStateError>(done.error());
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->kind(), want) << kind->message();
    EXPECT_FALSE(stored());
    EXPECT_FALSE(stored_mac(kA));
  }
}

TEST_F(CollectionStoreTest, AFailureAfterCommitsCarriesTheCommittedMutations) {
  auto snap = committed_snapshot();
  auto r = result();
  auto p2 = c_.patch(2, {c_.mutation(SyncdOperation::SET, kC)}, snap.state, {});
  za::HashState after2 = snap.state;
  after2.version = 2;
  (void)za::apply_mutations(after2, p2.mutations, za::stored_value_lookup({}));
  auto p3 = c_.patch(3, {c_.mutation(SyncdOperation::SET, kA, false)}, after2, stored_macs({kA}));
  (*p3.patch_mac)[5] ^= 1;
  r.patches = {p2, p3};
  auto done = process(std::move(r));
  ASSERT_FALSE(done);
  auto* committed = done.error().downcast_ref<za::CommittedMutationsError>();
  ASSERT_NE(committed, nullptr) << done.error().message();
  EXPECT_EQ(done.error().message(), "patch MAC mismatch");
  ASSERT_EQ(committed->mutations.size(), 1u);
  EXPECT_EQ(committed->mutations[0].index[0], "mute");
  EXPECT_EQ(committed->state.version, 2u);
  EXPECT_EQ(committed->collection, WAPatchName::RegularHigh);
  EXPECT_EQ(stored()->version, 2u);
  EXPECT_TRUE(stored_mac(kC));
}

TEST_F(CollectionStoreTest, EmptyStateRefetchesANonGenesisPatchWithoutWriting) {
  auto r = result();
  r.patches.push_back(c_.patch(2, {c_.mutation(SyncdOperation::SET, kA)}, za::HashState{}));
  auto done = process(std::move(r));
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_TRUE(done->result.outcome);
  EXPECT_EQ(done->result.outcome->kind, client::PatchSyncError::Kind::Retry);
  EXPECT_EQ(done->result.outcome->text, "empty lthash");
  EXPECT_TRUE(done->mutations.empty());
  EXPECT_EQ(done->result.patches.size(), 1u);
  EXPECT_FALSE(stored());
}

TEST_F(CollectionStoreTest, ASettledEmptyCollectionIsMarkedBootstrappedOnce) {
  auto done = process(result());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->state.bootstrapped);
  ASSERT_TRUE(stored());
  EXPECT_TRUE(stored()->bootstrapped);
}

TEST_F(CollectionStoreTest, ARefusedCollectionReturnsTheStoredStateUntouched) {
  auto snap = committed_snapshot();
  auto r = result();
  r.outcome = client::PatchSyncError{client::PatchSyncError::Kind::Fatal, false, 404, "gone"};
  r.patches.push_back(c_.patch(2, {c_.mutation(SyncdOperation::SET, kC)}, snap.state));
  auto done = process(std::move(r));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->mutations.empty());
  EXPECT_EQ(done->state, snap.state);
  EXPECT_EQ(stored()->version, 1u);
}

// One authentic patch whose snapshot MAC the hash can no longer meet: the patches keep being applied, every
// later sync of the collection still asks for a snapshot, and a verified snapshot ends the asking.
TEST_F(CollectionStoreTest, DivergenceAsksForASnapshotUntilOneRebuildsTheState) {
  auto snap = committed_snapshot();
  const auto diverging = [&](std::uint64_t version, const za::HashState& before,
                             std::initializer_list<std::string> touched, const std::string& index) {
    auto p = c_.patch(version, {c_.mutation(SyncdOperation::SET, index)}, before, stored_macs(touched));
    p.snapshot_mac = std::string(32, '\x42');
    const auto mac = za::generate_patch_mac(p, c_.name, c_.keys.patch_mac_key, version);
    p.patch_mac = std::string(mac.begin(), mac.end());
    return p;
  };
  auto r = result();
  r.patches.push_back(diverging(2, snap.state, {kC}, kC));
  auto first = process(std::move(r));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->snapshot_resync_needed);
  EXPECT_EQ(first->mutations.size(), 1u);
  EXPECT_TRUE(stored()->mac_mismatch_fatal);

  reopen();
  auto later = result();
  later.patches.push_back(diverging(3, first->state, {kA}, kA));
  auto second = process(std::move(later));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->snapshot_resync_needed);

  auto rebuild = result();
  rebuild.snapshot = c_.snapshot(4, {c_.mutation(SyncdOperation::SET, kB)});
  auto rebuilt = process(std::move(rebuild));
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_FALSE(rebuilt->snapshot_resync_needed);
  EXPECT_FALSE(stored()->mac_mismatch_fatal);
  EXPECT_FALSE(stored_mac(kA));  // the snapshot replaced the collection's MACs
}

TEST_F(CollectionStoreTest, KeysComeFromTheStoreOnceAndMissingOnesAreListed) {
  auto found = run(processor_->get_mutation_keys(c_.key_id));
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->index_key, c_.keys.index_key);
  auto again = run(processor_->get_mutation_keys(c_.key_id));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), found->get());  // from the cache
  auto missing = run(processor_->get_mutation_keys(std::string(1, '\0')));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "app state key not found: AA");
  auto listed = run(processor_->missing_key_ids({c_.key_id, std::string("\0\0", 2), "x"}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{std::string("\0\0", 2), "x"}));
}

}  // namespace
}  // namespace orvalis::appstate
