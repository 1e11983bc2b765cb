// The patch and snapshot processor: versions, refusals of tampered input, divergence and the hash update.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "zadazi/appstate/lthash.h"

namespace zadazi::appstate {
namespace {

using testing::Collection;
using Kind = AppStateError::Kind;
using message_schema::SyncdMutation;
using message_schema::SyncdPatch;

const std::string kA = R"(["pin_v1","1@s.whatsapp.net"])";
const std::string kB = R"(["pin_v1","2@s.whatsapp.net"])";
const std::string kC = R"(["archive","3@s.whatsapp.net"])";

std::string index_mac(const Collection& c, const std::string& index) {
  const auto mac = compute_index_mac(c.keys.index_key, bytes_of(index));
  return std::string(mac.begin(), mac.end());
}

struct Applied {
  HashState state;
  PreviousValueMacs stored;
};

Applied after_snapshot(Collection& c, std::uint64_t version, const std::vector<std::string>& indexes) {
  std::vector<SyncdMutation> sets;
  for (const auto& i : indexes) sets.push_back(c.mutation(SyncdOperation::SET, i));
  auto done = process_snapshot(c.snapshot(version, std::move(sets)), c.key_map(), true, c.name);
  EXPECT_TRUE(done) << done.error().message();
  Applied out{done->state, {}};
  testing::store_macs(out.stored, done->value_macs_to_store);
  return out;
}

TEST(ProcessPatch, IncrementalHashEqualsTheSnapshotOfTheSameRecords) {
  Collection c;
  auto base = after_snapshot(c, 1, {kA, kB});
  std::vector<SyncdMutation> ms = {c.mutation(SyncdOperation::REMOVE, kA), c.mutation(SyncdOperation::SET, kC)};
  auto patch = c.patch(2, ms, base.state, base.stored);
  auto done = process_patch(patch, base.state, c.key_map(), base.stored, true, c.name, false);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->state.version, 2u);
  EXPECT_FALSE(done->snapshot_resync_needed);
  ASSERT_EQ(done->mutations.size(), 2u);
  EXPECT_EQ(done->mutations[0].operation, SyncdOperation::REMOVE);
  EXPECT_EQ(done->mutations[1].index, (std::vector<std::string>{"archive", "3@s.whatsapp.net"}));
  EXPECT_EQ(done->index_macs_to_delete, (std::vector<std::string>{index_mac(c, kA)}));
  ASSERT_EQ(done->value_macs_to_store.size(), 1u);
  EXPECT_EQ(done->value_macs_to_store[0].index_mac, index_mac(c, kC));

  // {B, C} from scratch: B keeps its stored value, C's value MAC is the patch's.
  HashState scratch;
  lthash_apply(scratch.hash, base.stored.at(index_mac(c, kB)), LtHashDirection::Add);
  lthash_apply(scratch.hash, done->value_macs_to_store[0].value_mac, LtHashDirection::Add);
  EXPECT_EQ(done->state.hash, scratch.hash);
}

TEST(ProcessPatch, Versions) {
  Collection c;
  HashState empty;
  auto first = process_patch(c.patch(7, {c.mutation(SyncdOperation::SET, kA)}, empty), empty, c.key_map(), {}, true,
                             c.name, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->state.version, 7u);

  HashState at5 = first->state;
  at5.version = 5;
  auto skipped = process_patch(c.patch(7, {}, at5), at5, c.key_map(), {}, true, c.name, false);
  EXPECT_EQ(skipped.error(), AppStateError::patch_version_mismatch(6, 7));
  SyncdPatch unversioned = c.patch(0, {}, at5);
  unversioned.version.reset();
  EXPECT_EQ(process_patch(unversioned, at5, c.key_map(), {}, true, c.name, false).error(),
            AppStateError::patch_version_mismatch(6, 0));
  EXPECT_EQ(AppStateError::patch_version_mismatch(8, 10).message(), "patch version mismatch: expected 8, got 10");
}

struct PatchCase {
  const char* name;
  std::function<void(SyncdPatch&)> change;
  bool validate;
  AppStateError error;
};

TEST(ProcessPatch, TamperedPatchesAreRefused) {
  const PatchCase cases[] = {
      {"patch MAC flipped", [](auto& p) { (*p.patch_mac)[3] ^= 1; }, true, Kind::PatchMACMismatch},
      {"patch MAC cut", [](auto& p) { p.patch_mac->pop_back(); }, true, Kind::PatchMACMismatch},
      {"patch MAC missing", [](auto& p) { p.patch_mac.reset(); }, true, Kind::PatchMACMismatch},
      {"value MAC flipped", [](auto& p) { p.mutations[0].record->value->blob->back() ^= 1; }, true,
       Kind::PatchMACMismatch},
      {"snapshot MAC missing", [](auto& p) { p.snapshot_mac.reset(); }, true, Kind::PatchSnapshotMACMismatch},
      {"no key id, no MACs",
       [](auto& p) {
         p.key_id.reset();
         p.patch_mac.reset();
         p.snapshot_mac.reset();
       },
       true, Kind::MissingKeyId},
      {"empty key id", [](auto& p) { p.key_id->id = ""; }, true, Kind::MissingKeyId},
      {"unknown key id", [](auto& p) { p.key_id->id = "zz"; }, true, Kind::KeyNotFound},
      {"record key unknown", [](auto& p) { p.mutations[1].record->key_id->id = "zz"; }, false, Kind::KeyNotFound},
      {"record without key id", [](auto& p) { p.mutations[1].record->key_id.reset(); }, false, Kind::MissingKeyId},
      {"operation 3", [](auto& p) { p.mutations[1].operation = 3; }, false,
       AppStateError::unsupported_syncd_operation(3)},
      {"operation -3 before MAC checks",
       [](auto& p) {
         p.mutations[1].operation = -3;
         p.patch_mac.reset();
       },
       true, AppStateError::unsupported_syncd_operation(-3)},
      {"mutation replaced after signing", [](auto& p) { p.mutations[1] = p.mutations[0]; }, true,
       Kind::PatchMACMismatch},
  };
  for (const auto& tc : cases) {
    Collection c;
    auto base = after_snapshot(c, 1, {kA});
    auto patch =
        c.patch(2, {c.mutation(SyncdOperation::SET, kB), c.mutation(SyncdOperation::SET, kC)}, base.state, base.stored);
    tc.change(patch);
    const HashState before = base.state;
    auto got = process_patch(patch, base.state, c.key_map(), base.stored, tc.validate, c.name, false);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error(), tc.error) << tc.name << ": " << got.error().message();
    EXPECT_EQ(base.state, before) << tc.name;
  }
}

TEST(ProcessPatch, DuplicateIndexesOnlyWithMacChecks) {
  Collection c;
  HashState empty;
  auto twice = c.patch(1, {c.mutation(SyncdOperation::SET, kA), c.mutation(SyncdOperation::SET, kA, false)}, empty);
  EXPECT_EQ(process_patch(twice, empty, c.key_map(), {}, true, c.name, false).error().kind(),
            Kind::DuplicateIndexInPatch);
  auto unchecked = process_patch(twice, empty, c.key_map(), {}, false, c.name, false);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->mutations.size(), 2u);

  auto set_and_remove =
      c.patch(1, {c.mutation(SyncdOperation::SET, kA), c.mutation(SyncdOperation::REMOVE, kA)}, empty);
  EXPECT_TRUE(process_patch(set_and_remove, empty, c.key_map(), {}, true, c.name, false));
}

TEST(ProcessPatch, MutationWithoutRecordIsSkipped) {
  Collection c;
  HashState empty;
  auto patch = c.patch(1, {SyncdMutation{}, c.mutation(SyncdOperation::SET, kA)}, empty);
  auto got = process_patch(patch, empty, c.key_map(), {}, true, c.name, true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->mutations.size(), 1u);
  EXPECT_TRUE(got->state.bootstrapped);
}

// After one authentic patch whose snapshot MAC no longer matches, later patches skip the comparison; the
// collection must keep asking for a snapshot until one rebuilds and re-verifies the state.
TEST(ProcessPatch, DivergenceKeepsApplyingAndAsksForASnapshot) {
  Collection c;
  auto base = after_snapshot(c, 1, {kA});
  auto diverging = c.patch(2, {c.mutation(SyncdOperation::SET, kB)}, base.state, base.stored);
  diverging.snapshot_mac = std::string(32, '\x5a');
  const auto mac = generate_patch_mac(diverging, c.name, c.keys.patch_mac_key, 2);
  diverging.patch_mac = std::string(mac.begin(), mac.end());
  auto first = process_patch(diverging, base.state, c.key_map(), base.stored, true, c.name, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->state.mac_mismatch_fatal);
  EXPECT_TRUE(first->snapshot_resync_needed);
  EXPECT_EQ(first->mutations.size(), 1u);

  testing::store_macs(base.stored, first->value_macs_to_store);
  auto next = c.patch(3, {c.mutation(SyncdOperation::SET, kC)}, first->state, base.stored);
  next.snapshot_mac = std::string(32, '\x11');
  const auto next_mac = generate_patch_mac(next, c.name, c.keys.patch_mac_key, 3);
  next.patch_mac = std::string(next_mac.begin(), next_mac.end());
  auto second = process_patch(next, first->state, c.key_map(), base.stored, true, c.name, false);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->snapshot_resync_needed);

  auto rebuilt = process_snapshot(c.snapshot(4, {c.mutation(SyncdOperation::SET, kA)}), c.key_map(), true, c.name);
  ASSERT_TRUE(rebuilt);
  EXPECT_FALSE(rebuilt->state.mac_mismatch_fatal);
}

TEST(HashUpdate, LookupsOfTheProcessorAndOfTheOutgoingBuilder) {
  Collection c;
  auto base = after_snapshot(c, 1, {kA});
  const std::string i = index_mac(c, kA);
  const auto stored = base.stored.at(i);
  auto v1 = c.mutation(SyncdOperation::SET, kA);
  auto v2 = c.mutation(SyncdOperation::SET, kA, false);
  const std::vector<SyncdMutation> ms = {v1, v2};
  const auto mac_of = [](const SyncdMutation& m) { return trailing_value_mac(bytes_of(*m.record->value->blob)); };

  HashState processor = base.state;
  PatchValueLookup lookup(ms, base.stored);
  EXPECT_FALSE(apply_mutations(processor, ms, [&](std::string_view x, std::size_t p) { return lookup(x, p); }));
  HashState want = base.state;
  lthash_apply(want.hash, stored, LtHashDirection::Subtract);
  lthash_apply(want.hash, mac_of(v2), LtHashDirection::Add);
  EXPECT_EQ(processor.hash, want.hash);

  HashState builder = base.state;
  EXPECT_FALSE(apply_mutations(builder, ms, stored_value_lookup(base.stored)));
  lthash_apply(want.hash, stored, LtHashDirection::Subtract);
  lthash_apply(want.hash, mac_of(v1), LtHashDirection::Add);
  EXPECT_EQ(builder.hash, want.hash);

  // A REMOVE of an index without a stored value changes nothing and is reported.
  HashState missing = base.state;
  const std::vector<SyncdMutation> remove = {c.mutation(SyncdOperation::REMOVE, kB)};
  EXPECT_TRUE(apply_mutations(missing, remove, stored_value_lookup(base.stored)));
  EXPECT_EQ(missing.hash, base.state.hash);
}

struct SnapshotCase {
  const char* name;
  std::function<void(message_schema::SyncdSnapshot&)> change;
  bool validate;
  Kind error;
};

TEST(ProcessSnapshot, TamperedSnapshotsAreRefused) {
  const SnapshotCase cases[] = {
      {"MAC flipped", [](auto& s) { (*s.mac)[0] ^= 1; }, true, Kind::SnapshotMACMismatch},
      {"MAC cut", [](auto& s) { s.mac->pop_back(); }, true, Kind::SnapshotMACMismatch},
      {"record value flipped", [](auto& s) { s.records[1].value->blob->back() ^= 1; }, true, Kind::SnapshotMACMismatch},
      {"record dropped", [](auto& s) { s.records.pop_back(); }, true, Kind::SnapshotMACMismatch},
      {"version changed", [](auto& s) { s.version->version = 6; }, true, Kind::SnapshotMACMismatch},
      {"no MAC", [](auto& s) { s.mac.reset(); }, true, Kind::SnapshotMACMissing},
      {"no key id", [](auto& s) { s.key_id.reset(); }, true, Kind::SnapshotMACMissing},
      {"unknown key id", [](auto& s) { s.key_id->id = "zz"; }, true, Kind::KeyNotFound},
      {"record without value blob", [](auto& s) { s.records[0].value.reset(); }, false, Kind::MissingValueBlob},
      {"record without index", [](auto& s) { s.records[0].index.reset(); }, false, Kind::MissingIndexMAC},
  };
  for (const auto& tc : cases) {
    Collection c;
    auto snapshot = c.snapshot(5, {c.mutation(SyncdOperation::SET, kA), c.mutation(SyncdOperation::SET, kB)});
    tc.change(snapshot);
    auto got = process_snapshot(snapshot, c.key_map(), tc.validate, c.name);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().kind(), tc.error) << tc.name << ": " << got.error().message();
  }
}

TEST(ProcessSnapshot, LastRecordOfEachIndexWins) {
  Collection c;
  auto snapshot = c.snapshot(3, {c.mutation(SyncdOperation::SET, kA), c.mutation(SyncdOperation::SET, kB),
                                 c.mutation(SyncdOperation::SET, kA, false)});
  auto got = process_snapshot(snapshot, c.key_map(), true, c.name);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->mutations.size(), 2u);
  EXPECT_EQ(got->mutations[0].index[1], "2@s.whatsapp.net");
  EXPECT_EQ(got->mutations[1].value->pin_action->pinned, false);
  EXPECT_EQ(got->state, got->state_copy);
  EXPECT_EQ(got->state.version, 3u);
  EXPECT_FALSE(got->state.bootstrapped);
}

TEST(ProcessSnapshot, LargeSnapshotsDeduplicateLikeSmallOnes) {
  // More than 64 records take the sorted path; the hash must equal the one of the unique records.
  Collection c;
  std::vector<SyncdMutation> sets;
  HashState want;
  for (int i = 0; i < 80; ++i) {
    sets.push_back(c.mutation(SyncdOperation::SET, "[\"pin_v1\",\"" + std::to_string(i % 50) + "\"]"));
  }
  auto snapshot = c.snapshot(1, sets);
  for (int i = 30; i < 80; ++i) {
    lthash_apply(want.hash, trailing_value_mac(bytes_of(*sets[i].record->value->blob)), LtHashDirection::Add);
  }
  auto got = process_snapshot(snapshot, c.key_map(), true, c.name);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->mutations.size(), 50u);
  EXPECT_EQ(got->state.hash, want.hash);
}

TEST(MergePatchResult, AppendsAndMovesTheState) {
  Collection c;
  HashState working;
  HashState committed;
  std::vector<Mutation> all;
  PreviousValueMacs stored;
  for (std::uint64_t v = 1; v <= 2; ++v) {
    auto patch = c.patch(v, {c.mutation(SyncdOperation::SET, v == 1 ? kA : kB)}, working, stored);
    auto done = process_patch(patch, working, c.key_map(), stored, true, c.name, false);
    ASSERT_TRUE(done) << done.error().message();
    testing::store_macs(stored, done->value_macs_to_store);
    const HashState expected = done->state;
    const auto returned = merge_patch_result(std::move(*done), working, committed, all);
    EXPECT_EQ(patch_version(returned), v);
    EXPECT_EQ(working, expected);
    EXPECT_EQ(committed, expected);
  }
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].index[1], "1@s.whatsapp.net");
  EXPECT_EQ(all[1].index[1], "2@s.whatsapp.net");
}

}  // namespace
}  // namespace zadazi::appstate
