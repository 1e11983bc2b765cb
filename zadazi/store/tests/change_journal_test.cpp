#include "zadazi/store/change_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zadazi/store/recent_change.h"

namespace zadazi::store {
namespace {

TEST(ChangeJournal, TicketsRaiseSeqAndRecordUnderTheNewSeq) {
  auto j = ChangeJournal::create(10);
  {
    ChangeTicket first = j->begin("alice", false);
    EXPECT_EQ(first.seq(), 11u);
    auto s = j->state();
    EXPECT_EQ(s.seq, 11u);
    EXPECT_EQ(s.open_tickets, 1u);
    EXPECT_EQ(s.first_open, 10u);
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.entries[0], (JournalChange{11, journal_key_hash("alice")}));  // bit 63 clear

    ChangeTicket second = j->begin("bob", true);
    s = j->state();
    EXPECT_EQ(s.seq, 12u);
    EXPECT_EQ(s.open_tickets, 2u);
    EXPECT_EQ(s.first_open, 10u);  // unchanged while the first ticket is held
    ASSERT_EQ(s.entries.size(), 3u);
    EXPECT_EQ(s.entries[1], (JournalChange{12, kOpenWriteMarker}));
    EXPECT_EQ(s.entries[2], (JournalChange{12, journal_key_hash("bob") | kKeyedBit}));
  }
  const auto s = j->state();
  EXPECT_EQ(s.open_tickets, 0u);
  ASSERT_EQ(s.entries.size(), 2u);  // the marker went with its ticket
  EXPECT_EQ(s.entries[1].key, journal_key_hash("bob") | kKeyedBit);
}

TEST(ChangeJournal, ZeroHashesBecomeOne) {
  EXPECT_EQ(normalise_key_hash(0), 1u);
  EXPECT_EQ(normalise_key_hash(kKeyedBit), 1u);  // only bit 63: a zero hash once it is cleared
  EXPECT_EQ(normalise_key_hash(kKeyedBit | 5), 5u);
  EXPECT_EQ(normalise_key_hash(1) | kKeyedBit, kKeyedBit + 1);  // the keyed word of a zero hash
}

TEST(ChangeJournal, KeyHashIsNeverZeroAndHasBit63Clear) {
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t h = journal_key_hash(std::to_string(i));
    EXPECT_NE(h, 0u);
    EXPECT_EQ(h & kKeyedBit, 0u);
  }
}

TEST(ChangeJournal, ExhaustedJournalRecordsNothingButCountsHolders) {
  auto j = ChangeJournal::create(kJournalExhausted);
  ChangeTicket t = j->begin("alice", true);
  EXPECT_EQ(t.seq(), kJournalExhausted);
  const auto s = j->state();
  EXPECT_TRUE(s.entries.empty());
  EXPECT_EQ(s.open_tickets, 1u);
  EXPECT_FALSE(j->stable_position().valid);
  EXPECT_EQ(j->first_open_entry(), (JournalPosition{false, kJournalExhausted}));
}

TEST(ChangeJournal, SnapshotStaysBeforeTheOldestTicket) {
  auto j = ChangeJournal::create(5);
  EXPECT_EQ(j->snapshot(), std::optional<std::uint64_t>{5});
  ChangeTicket held = j->begin("a", true);
  for (int i = 0; i < 3; ++i) {
    ChangeTicket t = j->begin("b", true);
    EXPECT_EQ(j->snapshot(), std::optional<std::uint64_t>{5});
  }
  EXPECT_EQ(j->snapshot(), std::optional<std::uint64_t>{5});
  { ChangeTicket gone = std::move(held); }
  EXPECT_EQ(j->snapshot(), std::optional<std::uint64_t>{9});
}

TEST(ChangeJournal, StableSequence) {
  auto j = ChangeJournal::create(3);
  EXPECT_EQ(j->stable_sequence(), std::optional<std::uint64_t>{3});
  j->record(0, kOpenWriteMarker);
  EXPECT_EQ(ring_first_open_entry(*j), (JournalPosition{true, 0}));

  auto k = ChangeJournal::create(20);
  const std::string_view changed[] = {"x"};
  JournalCheck check = k->record_if_unchanged(1, 20, {}, changed);
  ASSERT_TRUE(check.accepted);
  ASSERT_TRUE(check.ticket.has_value());
  EXPECT_EQ(check.ticket->seq(), 21u);
  EXPECT_EQ(k->stable_sequence(), std::optional<std::uint64_t>{20});
  check.ticket.reset();
  EXPECT_EQ(k->stable_sequence(), std::optional<std::uint64_t>{21});
}

TEST(ChangeJournal, RecordSkipsRepeatsAndWritesFloorFirst) {
  auto j = ChangeJournal::create(10, 7);
  const std::uint64_t key = journal_key_hash("k") | kKeyedBit;
  j->record(11, key);
  j->record(11, key);  // a repeat under the same seq
  j->record(11, 5);    // unkeyed: never skipped
  j->record(11, 5);
  j->record(12, key);
  const auto s = j->state();
  const std::vector<JournalChange> expected = {{7, 0}, {11, key}, {11, 5}, {11, 5}, {12, key}};
  EXPECT_EQ(std::vector<JournalChange>(s.entries.begin(), s.entries.end()), expected);
}

TEST(ChangeJournal, RecordIfUnchanged) {
  struct Case {
    const char* name;
    std::uint64_t mode;
    std::uint64_t since;
    std::vector<std::string_view> watched;
    bool accepted;
  };
  // History: seq 30 (floor 20), "alice" changed at 25, "bob" at 28 (journal built below).
  const Case cases[] = {
      {"nothing watched", 1, 20, {}, true},
      {"watched key changed after since", 1, 24, {"alice"}, false},
      {"watched key changed before since", 1, 25, {"alice"}, true},
      {"other key changed", 1, 20, {"carol"}, true},
      {"second watched key changed", 1, 26, {"carol", "bob"}, false},
      {"since older than history", 1, 19, {}, false},
      {"since ahead of seq", 1, 31, {}, false},
      {"wrong mode", 2, 29, {}, false},
  };
  for (const auto& c : cases) {
    auto j = ChangeJournal::create(30, 20);
    j->record(25, journal_key_hash("alice") | kKeyedBit);
    j->record(26, kOpenWriteMarker);           // markers never cause a refusal
    j->record(27, journal_key_hash("carol"));  // bit 63 clear: not matched
    j->record(28, journal_key_hash("bob") | kKeyedBit);
    const std::string_view changed[] = {"dave", "erin"};
    JournalCheck check = j->record_if_unchanged(c.mode, c.since, c.watched, changed);
    EXPECT_EQ(check.accepted, c.accepted) << c.name;
    const auto s = j->state();
    if (c.accepted) {
      ASSERT_TRUE(check.ticket.has_value()) << c.name;
      EXPECT_EQ(check.ticket->seq(), 31u);
      EXPECT_EQ(s.seq, 31u);
      EXPECT_EQ(s.open_tickets, 1u);
      EXPECT_EQ(s.entries[s.entries.size() - 3], (JournalChange{31, kOpenWriteMarker}));
      EXPECT_EQ(s.entries.back(), (JournalChange{31, journal_key_hash("erin") | kKeyedBit}));
    } else {
      EXPECT_FALSE(check.ticket.has_value()) << c.name;
      EXPECT_EQ(s.seq, 30u) << c.name;
      EXPECT_EQ(s.open_tickets, 0u) << c.name;
    }
  }
}

TEST(ChangeJournal, EmptyRecordListOnlyChecks) {
  auto j = ChangeJournal::create(30);
  auto current = j->begin_if_current(30, {}, {});
  ASSERT_TRUE(current.has_value());
  EXPECT_FALSE(current->ticket.has_value());
  EXPECT_EQ(current->seq, 30u);
  EXPECT_EQ(j->state().seq, 30u);
  EXPECT_EQ(j->state().open_tickets, 0u);
  EXPECT_FALSE(j->begin_if_current(std::nullopt, {}, {}).has_value()) << "no since: refused";
}

TEST(ChangeJournal, EmptyBufferUsesFloor) {
  auto j = ChangeJournal::create(100, 50);
  EXPECT_FALSE(j->begin_if_current(49, {}, {}).has_value());
  EXPECT_TRUE(j->begin_if_current(50, {}, {}).has_value());
}

// The bound: the oldest change goes, one at a time, and lifts the floor above itself; markers stay.
TEST(ChangeJournal, PruningRemovesTheOldestChangeAndKeepsOpenMarkers) {
  auto j = ChangeJournal::create(0);
  ChangeTicket early = j->begin("early", true);  // marker and marked change at seq 1
  for (int i = 0; i < 2000; ++i) {
    ChangeTicket t = j->begin("k" + std::to_string(i), false);
  }
  const auto s = j->state();
  EXPECT_EQ(s.entries.size(), kJournalBound);
  EXPECT_EQ(s.entries.front(), (JournalChange{2, 0})) << "the pruned marked change lifted the front floor";
  EXPECT_EQ(s.entries[1], (JournalChange{1, kOpenWriteMarker}));
  EXPECT_EQ(s.floor, s.entries[2].seq) << "each pruned change lifts the floor to its sequence plus one";
  EXPECT_EQ(j->stable_sequence(), std::optional<std::uint64_t>{0}) << "the early write is still open";
  EXPECT_FALSE(j->begin_if_current(1, {}, {}).has_value());
  EXPECT_TRUE(j->begin_if_current(2, {}, {}).has_value());
  EXPECT_FALSE(j->is_current_any(s.floor - 1));
  EXPECT_TRUE(j->is_current_any(s.floor));
  // A marked change recorded after pruning is seen by readers from before it.
  const std::uint64_t before = j->state().seq;
  const std::string_view late[] = {"late"};
  ASSERT_TRUE(j->begin_if_current(before, {}, late).has_value());
  EXPECT_FALSE(j->begin_if_current(before, late, {}).has_value());
}

TEST(ChangeJournal, OneMoreChangeThanTheBoundDropsTheOldest) {
  auto j = ChangeJournal::create(kJournalBound + 1);
  for (std::uint64_t seq = 1; seq <= kJournalBound; ++seq) j->record(seq, journal_key_hash("u" + std::to_string(seq)));
  ASSERT_EQ(j->state().entries.size(), kJournalBound);
  EXPECT_TRUE(j->is_current_any(1));
  j->record(kJournalBound + 1, journal_key_hash("new"));
  const auto s = j->state();
  EXPECT_EQ(s.entries.size(), kJournalBound);
  EXPECT_EQ(s.entries.front().seq, 2u);
  EXPECT_EQ(s.floor, 2u);
  EXPECT_FALSE(j->is_current_any(1)) << "a snapshot equal to the dropped sequence";
}

TEST(ChangeJournal, MarkersOnlyOverflowOnTheNextRecord) {
  auto j = ChangeJournal::create(0);
  for (std::uint64_t seq = 1; seq <= kJournalBound; ++seq) j->record(seq, kOpenWriteMarker);
  j->record(kJournalBound + 1, journal_key_hash("x"));
  EXPECT_EQ(j->state().seq, kJournalExhausted);
  const std::string_view users[] = {"x"};
  EXPECT_FALSE(j->is_current(kJournalBound, users, false));
  EXPECT_FALSE(j->snapshot().has_value());
  EXPECT_FALSE(j->begin_if_current(kJournalBound, {}, {}).has_value());
}

TEST(ChangeJournal, RepeatedMarkedKeysAreRecordedOnce) {
  auto j = ChangeJournal::create(0);
  const std::uint64_t marked = journal_key_hash("m") | kKeyedBit;
  const std::uint64_t plain = journal_key_hash("p");
  j->record(1, marked);
  j->record(1, marked);
  j->record(1, plain);
  j->record(1, plain);
  const std::vector<JournalChange> expected = {{1, marked}, {1, plain}, {1, plain}};
  const auto s = j->state();
  EXPECT_EQ(std::vector<JournalChange>(s.entries.begin(), s.entries.end()), expected);
}

TEST(ChangeJournal, SnapshotAndStableSequenceWithAnOpenTicket) {
  struct Case {
    bool with_marker;
    std::uint64_t snapshot;
    std::uint64_t stable;
  };
  for (const Case c : {Case{false, 7, 8}, Case{true, 7, 7}}) {
    auto j = ChangeJournal::create(7);
    ChangeTicket t = j->begin("a", c.with_marker);
    EXPECT_EQ(t.seq(), 8u);
    EXPECT_EQ(j->snapshot(), std::optional<std::uint64_t>{c.snapshot}) << c.with_marker;
    EXPECT_EQ(j->stable_sequence(), std::optional<std::uint64_t>{c.stable}) << c.with_marker;
    t.drop();
    EXPECT_EQ(j->state().open_tickets, 0u);
    EXPECT_EQ(j->snapshot(), std::optional<std::uint64_t>{8});
  }
}

// A reader that snapshots while a writer is open does not trust what it read, even for the writer's entry
// at the sequence number that was `seq` when it took the snapshot.
TEST(ChangeJournal, ReaderDuringAnOpenWriterIsNotCurrent) {
  auto j = ChangeJournal::create(0);
  ChangeTicket other = j->begin("other", false);  // seq 1
  const auto snap = j->snapshot();
  ASSERT_EQ(snap, std::optional<std::uint64_t>{0});
  ChangeTicket writer = j->begin("alice", false);  // seq 2
  const std::string_view alice[] = {"alice"};
  const std::string_view bob[] = {"bob"};
  EXPECT_FALSE(j->is_current(snap, alice, false));
  EXPECT_TRUE(j->is_current(snap, bob, false));
  EXPECT_FALSE(j->is_current(j->state().seq + 1, bob, false)) << "a snapshot above seq";
  EXPECT_FALSE(j->is_current(std::nullopt, bob, false));
}

TEST(ChangeJournal, BeginGlobalStalesEverySnapshotBeforeIt) {
  auto j = ChangeJournal::create(0);
  ChangeTicket open = j->begin("open", true);  // seq 1
  { ChangeTicket t = j->begin("a", false); }   // seq 2
  const auto before = j->state().seq;
  {
    ChangeTicket global = j->begin_global(false);
    EXPECT_EQ(global.seq(), 3u);
    const auto s = j->state();
    EXPECT_EQ(s.floor, 3u);
    const std::vector<JournalChange> kept = {{3, 0}, {1, kOpenWriteMarker}};
    EXPECT_EQ(std::vector<JournalChange>(s.entries.begin(), s.entries.end()), kept);
    EXPECT_EQ(s.open_tickets, 2u) << "the global ticket is open until dropped";
  }
  const std::string_view users[] = {"a", "z"};
  EXPECT_FALSE(j->is_current(before, users, false));
  EXPECT_TRUE(j->is_current(3, users, false));
  EXPECT_EQ(j->state().open_tickets, 1u);
}

TEST(ChangeJournal, BeginIfCurrentCountsOnlyMarkedChangesOfCheckedUsers) {
  auto j = ChangeJournal::create(0);
  { ChangeTicket plain = j->begin("alice", false); }  // seq 1, unmarked
  const std::string_view alice[] = {"alice"};
  auto accepted = j->begin_if_current(0, alice, alice);
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(accepted->ticket.has_value());
  EXPECT_EQ(accepted->seq, 2u);
  EXPECT_TRUE(accepted->ticket->with_marker());
  accepted.reset();
  EXPECT_FALSE(j->begin_if_current(1, alice, {}).has_value()) << "the marked change at seq 2";
  EXPECT_TRUE(j->begin_if_current(2, alice, {}).has_value());
}

// A bulk load: one sequence number for all of its distinct keys; one too large for the bound is dropped as it
// is recorded, and every position from before it is stale, open writes aside.
TEST(ChangeJournal, RecordBatchJournalsDistinctKeysUnderOneSeq) {
  auto j = ChangeJournal::create(0);
  j->record_batch({});
  EXPECT_EQ(j->state().seq, 0u) << "an empty batch records nothing";

  const std::string_view keys[] = {"b", "a", "b", "c", "a"};
  j->record_batch(keys);
  auto s = j->state();
  EXPECT_EQ(s.seq, 1u);
  EXPECT_EQ(s.open_tickets, 0u) << "no ticket stays open";
  std::vector<std::uint64_t> expected = {journal_key_hash("a"), journal_key_hash("b"), journal_key_hash("c")};
  std::sort(expected.begin(), expected.end());
  std::vector<std::uint64_t> recorded;
  for (const auto& c : s.entries) {
    EXPECT_EQ(c.seq, 1u);
    EXPECT_NE(c.key & kKeyedBit, 0u) << "watched";
    recorded.push_back(c.key & ~kKeyedBit);
  }
  EXPECT_EQ(recorded, expected);
  const std::string_view b[] = {"b"};
  const std::string_view other[] = {"z"};
  EXPECT_FALSE(j->is_current(0, b, true));
  EXPECT_TRUE(j->is_current(0, other, true));

  ChangeTicket open = j->begin("open", true);  // seq 2, still running
  std::vector<std::string> many;
  for (std::size_t i = 0; i < 2 * kJournalBound; ++i) many.push_back("k" + std::to_string(i));
  const std::vector<std::string_view> views(many.begin(), many.end());
  j->record_batch(views);
  s = j->state();
  EXPECT_EQ(s.seq, 3u);
  EXPECT_EQ(s.floor, 3u) << "the batch's own sequence number is the last one dropped";
  ASSERT_EQ(s.entries.size(), 2u) << "the floor entry and the open write's marker only";
  EXPECT_EQ(s.entries[0], (JournalChange{3, 0}));
  EXPECT_EQ(s.entries[1], (JournalChange{2, kOpenWriteMarker}));
  EXPECT_FALSE(j->is_current(2, other, false)) << "a reader from before the batch is stale";
  EXPECT_TRUE(j->is_current(3, other, false));
  EXPECT_EQ(j->stable_sequence(), std::optional<std::uint64_t>{1});
}

TEST(ChangeJournal, RecordBatchOnAnExhaustedJournalRecordsNothing) {
  auto j = ChangeJournal::create(kJournalExhausted);
  const std::string_view keys[] = {"a"};
  j->record_batch(keys);
  const auto s = j->state();
  EXPECT_EQ(s.seq, kJournalExhausted);
  EXPECT_TRUE(s.entries.empty());
}

// The device registry's check: the user part of an address, entries newer than the cutoff only, and with
// marked_only only the entries written with an open-write marker.
TEST(ChangeJournal, RecentChangeOfAnAddressUser) {
  auto j = ChangeJournal::create(0);
  { ChangeTicket plain = j->begin("111", false); }  // seq 1, bit 63 clear
  { ChangeTicket marked = j->begin("222", true); }  // seq 2, bit 63 set
  { ChangeTicket later = j->begin("111", false); }  // seq 3
  struct Case {
    const char* name;
    std::uint32_t device;
    std::uint64_t cutoff;
    bool marked_only;
    bool changed;
  };
  const Case cases[] = {
      {"111@s.whatsapp.net", 0, 0, false, true},
      {"111:4@s.whatsapp.net", 0, 2, false, true},
      {"111@s.whatsapp.net", 0, 3, false, false},  // cutoff at the newest entry
      {"111@s.whatsapp.net", 0, 0, true, false},   // its entries carry no marker
      {"222:7@lid", 3, 0, true, true},
      {"222@lid", 0, 1, false, true},
      {"222@lid", 0, 2, false, false},
      {"333@lid", 0, 0, false, false},
      {"22@lid", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(journal_has_recent_change({*j, c.cutoff, c.marked_only}, keys::ProtocolAddress(c.name, c.device)),
              c.changed)
        << c.name << " after " << c.cutoff << (c.marked_only ? " marked only" : "");
  }
  // Floor and open-write entries name nobody, whatever their sequence numbers.
  auto pruned = ChangeJournal::create(5, 5);
  pruned->record(6, 0);
  pruned->record(7, kOpenWriteMarker);
  EXPECT_FALSE(journal_has_recent_change({*pruned, 0, false}, keys::ProtocolAddress("111@lid", 0)));
}

}  // namespace
}  // namespace zadazi::store
