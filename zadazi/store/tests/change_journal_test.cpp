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
    QueueTicket first = j->record_with_ticket("alice", false);
    EXPECT_EQ(first.seq(), 11u);
    auto s = j->snapshot();
    EXPECT_EQ(s.seq, 11u);
    EXPECT_EQ(s.holders, 1u);
    EXPECT_EQ(s.first_held_seq, 10u);
    ASSERT_EQ(s.changes.size(), 1u);
    EXPECT_EQ(s.changes[0], (JournalChange{11, journal_key_hash("alice")}));  // bit 63 clear

    QueueTicket second = j->record_with_ticket("bob", true);
    s = j->snapshot();
    EXPECT_EQ(s.seq, 12u);
    EXPECT_EQ(s.holders, 2u);
    EXPECT_EQ(s.first_held_seq, 10u);  // unchanged while the first ticket is held
    ASSERT_EQ(s.changes.size(), 3u);
    EXPECT_EQ(s.changes[1], (JournalChange{12, kOpenWriteMarker}));
    EXPECT_EQ(s.changes[2], (JournalChange{12, journal_key_hash("bob") | kKeyedBit}));
  }
  const auto s = j->snapshot();
  EXPECT_EQ(s.holders, 0u);
  ASSERT_EQ(s.changes.size(), 2u);  // the marker went with its ticket
  EXPECT_EQ(s.changes[1].key, journal_key_hash("bob") | kKeyedBit);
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
  QueueTicket t = j->record_with_ticket("alice", true);
  EXPECT_EQ(t.seq(), kJournalExhausted);
  const auto s = j->snapshot();
  EXPECT_TRUE(s.changes.empty());
  EXPECT_EQ(s.holders, 1u);
  EXPECT_FALSE(j->stable_position().valid);
  EXPECT_EQ(j->first_open_entry(), (JournalPosition{false, kJournalExhausted}));
}

TEST(ChangeJournal, StablePositionStaysBeforeTheOldestTicket) {
  auto j = ChangeJournal::create(5);
  EXPECT_EQ(j->stable_position(), (JournalPosition{true, 5}));
  QueueTicket held = j->record_with_ticket("a", true);
  for (int i = 0; i < 3; ++i) {
    QueueTicket t = j->record_with_ticket("b", true);
    EXPECT_EQ(j->stable_position(), (JournalPosition{true, 5}));
  }
  EXPECT_EQ(j->stable_position(), (JournalPosition{true, 5}));
  { QueueTicket gone = std::move(held); }
  EXPECT_EQ(j->stable_position(), (JournalPosition{true, 9}));
}

TEST(ChangeJournal, FirstOpenEntry) {
  auto j = ChangeJournal::create(3);
  EXPECT_EQ(j->first_open_entry(), (JournalPosition{true, 3}));
  j->record(0, kOpenWriteMarker);
  EXPECT_EQ(ring_first_open_entry(*j), (JournalPosition{true, 0}));

  auto k = ChangeJournal::create(20);
  const std::string_view changed[] = {"x"};
  JournalCheck check = k->record_if_unchanged(1, 20, {}, changed);
  ASSERT_TRUE(check.accepted);
  ASSERT_TRUE(check.ticket.has_value());
  EXPECT_EQ(check.ticket->seq(), 21u);
  EXPECT_EQ(k->first_open_entry(), (JournalPosition{true, 20}));
  check.ticket.reset();
  EXPECT_EQ(k->first_open_entry(), (JournalPosition{true, 21}));
}

TEST(ChangeJournal, RecordSkipsRepeatsAndWritesFloorFirst) {
  auto j = ChangeJournal::create(10, 7);
  const std::uint64_t key = journal_key_hash("k") | kKeyedBit;
  j->record(11, key);
  j->record(11, key);  // a repeat under the same seq
  j->record(11, 5);    // unkeyed: never skipped
  j->record(11, 5);
  j->record(12, key);
  const auto s = j->snapshot();
  const std::vector<JournalChange> expected = {{7, 0}, {11, key}, {11, 5}, {11, 5}, {12, key}};
  EXPECT_EQ(std::vector<JournalChange>(s.changes.begin(), s.changes.end()), expected);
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
    const auto s = j->snapshot();
    if (c.accepted) {
      ASSERT_TRUE(check.ticket.has_value()) << c.name;
      EXPECT_EQ(check.ticket->seq(), 31u);
      EXPECT_EQ(s.seq, 31u);
      EXPECT_EQ(s.holders, 1u);
      EXPECT_EQ(s.changes[s.changes.size() - 3], (JournalChange{31, kOpenWriteMarker}));
      EXPECT_EQ(s.changes.back(), (JournalChange{31, journal_key_hash("erin") | kKeyedBit}));
    } else {
      EXPECT_FALSE(check.ticket.has_value()) << c.name;
      EXPECT_EQ(s.seq, 30u) << c.name;
      EXPECT_EQ(s.holders, 0u) << c.name;
    }
  }
}

TEST(ChangeJournal, EmptyChangeListOnlyChecks) {
  auto j = ChangeJournal::create(30);
  JournalCheck check = j->record_if_unchanged(1, 30, {}, {});
  EXPECT_TRUE(check.accepted);
  EXPECT_FALSE(check.ticket.has_value());
  EXPECT_EQ(j->snapshot().seq, 30u);
  EXPECT_EQ(j->snapshot().holders, 0u);
}

TEST(ChangeJournal, EmptyBufferUsesFloor) {
  auto j = ChangeJournal::create(100, 50);
  EXPECT_FALSE(j->record_if_unchanged(1, 49, {}, {}).accepted);
  EXPECT_TRUE(j->record_if_unchanged(1, 50, {}, {}).accepted);
}

TEST(ChangeJournal, PruningKeepsOpenMarkersAndRefusesOlderReaders) {
  auto j = ChangeJournal::create(0);
  QueueTicket early = j->record_with_ticket("early", true);  // marker at seq 1
  for (int i = 0; i < 2000; ++i) {
    QueueTicket t = j->record_with_ticket("k" + std::to_string(i), false);
  }
  const auto s = j->snapshot();
  EXPECT_LT(s.changes.size(), kJournalBound);
  EXPECT_EQ(s.changes.front().key, 0u);  // the floor entry comes first
  EXPECT_GT(s.floor, 1u);
  EXPECT_EQ(j->first_open_entry(), (JournalPosition{true, 0}));  // the early write is still open
  EXPECT_FALSE(j->record_if_unchanged(1, 1, {}, {}).accepted);
  EXPECT_TRUE(j->record_if_unchanged(1, s.floor, {}, {}).accepted);
  // A keyed change recorded after pruning is seen by readers from before it.
  const std::uint64_t before = j->snapshot().seq;
  const std::string_view changed[] = {"late"};
  ASSERT_TRUE(j->record_if_unchanged(1, before, {}, changed).accepted);
  const std::string_view watched[] = {"late"};
  EXPECT_FALSE(j->record_if_unchanged(1, before, watched, {}).accepted);
}

// A bulk load: one sequence number for all of its distinct keys; one too large for the bound is dropped as it
// is recorded, and every position from before it is stale, open writes aside.
TEST(ChangeJournal, RecordBatchJournalsDistinctKeysUnderOneSeq) {
  auto j = ChangeJournal::create(0);
  j->record_batch({});
  EXPECT_EQ(j->snapshot().seq, 0u) << "an empty batch records nothing";

  const std::string_view keys[] = {"b", "a", "b", "c", "a"};
  j->record_batch(keys);
  auto s = j->snapshot();
  EXPECT_EQ(s.seq, 1u);
  EXPECT_EQ(s.holders, 0u) << "no ticket stays open";
  std::vector<std::uint64_t> expected = {journal_key_hash("a"), journal_key_hash("b"), journal_key_hash("c")};
  std::sort(expected.begin(), expected.end());
  std::vector<std::uint64_t> recorded;
  for (const auto& c : s.changes) {
    EXPECT_EQ(c.seq, 1u);
    EXPECT_NE(c.key & kKeyedBit, 0u) << "watched";
    recorded.push_back(c.key & ~kKeyedBit);
  }
  EXPECT_EQ(recorded, expected);
  const std::string_view b[] = {"b"};
  const std::string_view other[] = {"z"};
  EXPECT_FALSE(j->is_current(0, b, true));
  EXPECT_TRUE(j->is_current(0, other, true));

  QueueTicket open = j->record_with_ticket("open", true);  // seq 2, still running
  std::vector<std::string> many;
  for (std::size_t i = 0; i < 2 * kJournalBound; ++i) many.push_back("k" + std::to_string(i));
  const std::vector<std::string_view> views(many.begin(), many.end());
  j->record_batch(views);
  s = j->snapshot();
  EXPECT_EQ(s.seq, 3u);
  EXPECT_EQ(s.floor, 3u) << "the batch's own sequence number is the last one dropped";
  ASSERT_EQ(s.changes.size(), 2u) << "the floor entry and the open write's marker only";
  EXPECT_EQ(s.changes[0], (JournalChange{3, 0}));
  EXPECT_EQ(s.changes[1], (JournalChange{2, kOpenWriteMarker}));
  EXPECT_FALSE(j->is_current(2, other, false)) << "a reader from before the batch is stale";
  EXPECT_TRUE(j->is_current(3, other, false));
  EXPECT_EQ(j->first_open_entry(), (JournalPosition{true, 1}));
}

TEST(ChangeJournal, RecordBatchOnAnExhaustedJournalRecordsNothing) {
  auto j = ChangeJournal::create(kJournalExhausted);
  const std::string_view keys[] = {"a"};
  j->record_batch(keys);
  const auto s = j->snapshot();
  EXPECT_EQ(s.seq, kJournalExhausted);
  EXPECT_TRUE(s.changes.empty());
}

// The device registry's check: the user part of an address, entries newer than the cutoff only, and with
// marked_only only the entries written with an open-write marker.
TEST(ChangeJournal, RecentChangeOfAnAddressUser) {
  auto j = ChangeJournal::create(0);
  { QueueTicket plain = j->record_with_ticket("111", false); }  // seq 1, bit 63 clear
  { QueueTicket marked = j->record_with_ticket("222", true); }  // seq 2, bit 63 set
  { QueueTicket later = j->record_with_ticket("111", false); }  // seq 3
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
