#include "orvalis/receive/pending_journal.h"

#include <gtest/gtest.h>

#include "message_schema/message.schema.h"

namespace orvalis::receive::journal_test {
namespace {
using namespace orvalis::receive;

using zadazi::base::Bytes;

Bytes text(std::string_view t) { return Bytes::copy_from(t); }

PendingOccurrence legacy(std::string_view first, std::string_view second) {
  PendingOccurrence o;
  o.first = text(first);
  o.second = text(second);
  return o;
}

PendingOccurrence indexed(std::uint8_t producer, std::uint32_t index, std::string_view payload = "p") {
  PendingOccurrence o;
  o.indexed = true;
  o.index = index;
  o.first = text(payload);
  o.second = text(payload);
  ProducerIdentity id{};
  id[0] = producer;
  o.producer = id;
  return o;
}

std::vector<std::uint8_t> to_vec(const Bytes& b) { return {b.span().begin(), b.span().end()}; }

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A hand-made header: magic, version, 16 id bytes, the count.
std::vector<std::uint8_t> header(std::uint8_t version, std::uint32_t count) {
  std::vector<std::uint8_t> out{0x00, 0x5A, 0x4F, 0x56, 0x41, version};
  out.resize(out.size() + 16, 0x11);
  put_u32(out, count);
  return out;
}

TEST(PendingJournal, RoundTripSharesEqualPayloadsOnce) {
  auto j = PendingJournal::fresh();
  ASSERT_TRUE(j.merge_producer(legacy("same", "same")));
  ASSERT_TRUE(j.merge_producer(indexed(7, 3, "raw")));
  auto encoded = j.encode();
  ASSERT_TRUE(encoded) << encoded.error();
  const auto bytes = to_vec(*encoded);
  // Occurrence one: flag, 16 identity bytes, tag, index, L1, "same", then the shared mark.
  const std::size_t second_len_at = 26 + 1 + 16 + 1 + 4 + 4 + 4;
  ASSERT_GT(bytes.size(), second_len_at + 4);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + second_len_at, bytes.begin() + second_len_at + 4),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(bytes[5], 4);
  auto back = PendingJournal::decode(*encoded);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->id, j.id);
  EXPECT_EQ(back->occurrences, j.occurrences);
  EXPECT_TRUE(std::ranges::equal(back->occurrences[0].second.span(), text("same").span()));
}

TEST(PendingJournal, AnUnchangedVersionThreeJournalIsWrittenBackAsStored) {
  auto stored = header(3, 1);
  stored.push_back(0);
  stored.resize(stored.size() + 16, 0);
  stored.push_back(0);  // legacy
  put_u32(stored, 0);
  put_u32(stored, 2);
  stored.insert(stored.end(), {'a', 'b'});
  put_u32(stored, 1);
  stored.push_back('c');
  const auto bytes = Bytes::from_vector(std::vector<std::uint8_t>(stored));
  auto j = PendingJournal::decode(bytes);
  ASSERT_TRUE(j) << j.error();
  auto again = j->encode();
  ASSERT_TRUE(again);
  EXPECT_EQ(to_vec(*again), stored);
  // Changed, it is written as version 4.
  ASSERT_TRUE(j->merge_producer(legacy("x", "y")));
  auto changed = j->encode();
  ASSERT_TRUE(changed);
  EXPECT_EQ(to_vec(*changed)[5], 4);
}

TEST(PendingJournal, LegacyRowsAreOneMessage) {
  message_schema::Message m;
  m.text = "hello";
  const auto encoded = Bytes::from_vector(message_schema::encode(m));
  for (const auto& stored : {encoded, Bytes()}) {
    auto j = PendingJournal::decode(stored);
    ASSERT_TRUE(j) << j.error();
    ASSERT_EQ(j->occurrences.size(), 1u);
    EXPECT_FALSE(j->occurrences[0].indexed);
    EXPECT_FALSE(j->backing);
    auto message = message_schema::decode<message_schema::Message>(j->occurrences[0].second.span());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text.value_or(""), stored.empty() ? "" : "hello");
  }
}

TEST(PendingJournal, MalformedValuesAreTypedErrors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"version 2", header(2, 1), "unsupported pending journal version"});
  cases.push_back({"short header", {0x00, 0x5A, 0x4F}, "unsupported pending journal version"});
  cases.push_back({"bad magic", {0x00, 0x5A, 0x4F, 0x56, 0x42, 0x04}, "unsupported pending journal version"});
  cases.push_back({"zero count", header(4, 0), "invalid pending occurrence count"});
  cases.push_back({"count beyond the bytes", header(4, 2), "invalid pending occurrence count"});
  {
    auto b = header(4, 1);
    b.push_back(0);
    b.resize(b.size() + 16, 0);
    b.resize(b.size() + 9, 0);
    b.resize(b.size() + 4, 0);
    b.push_back(0x99);  // trailing
    cases.push_back({"trailing", b, "trailing pending journal bytes"});
  }
  {
    auto b = header(4, 1);
    b.push_back(0);
    b.push_back(1);  // a zero flag with identity bytes
    b.resize(b.size() + 15, 0);
    b.resize(b.size() + 13, 0);
    cases.push_back({"identity without flag", b, "invalid pending producer identity"});
  }
  {
    auto b = header(4, 1);
    b.push_back(0);
    b.resize(b.size() + 16, 0);
    b.push_back(0);
    put_u32(b, 5);  // a legacy occurrence with an index
    b.resize(b.size() + 8, 0);
    cases.push_back({"legacy index", b, "invalid pending index"});
  }
  {
    auto b = header(3, 1);
    b.push_back(0);
    b.resize(b.size() + 16, 0);
    b.push_back(0);
    put_u32(b, 0);
    put_u32(b, 0);
    put_u32(b, 0xFFFFFFFF);  // the shared mark means nothing before version 4
    cases.push_back({"shared mark in version 3", b, "truncated pending journal"});
  }
  {
    auto b = header(4, 2);  // one producer, indices 5 then 3
    for (std::uint32_t index : {5u, 3u}) {
      b.push_back(1);
      b.push_back(9);
      b.resize(b.size() + 15, 0);
      b.push_back(1);
      put_u32(b, index);
      put_u32(b, 0);
      put_u32(b, 0);
    }
    cases.push_back({"unordered", b, "unordered pending producer occurrences"});
  }
  cases.push_back(
      {"over the bound", std::vector<std::uint8_t>(kPendingJournalBound + 1, 0), "pending journal exceeds bound"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = PendingJournal::decode(Bytes::from_vector(std::vector<std::uint8_t>(c.bytes)));
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error(), c.error);
  }
}

TEST(PendingJournal, TheBoundItselfPassesTheFirstCheck) {
  std::vector<std::uint8_t> b(kPendingJournalBound, 0);
  auto j = PendingJournal::decode(Bytes::from_vector(std::move(b)));
  ASSERT_FALSE(j);
  EXPECT_NE(j.error(), "pending journal exceeds bound");
}

TEST(PendingJournal, MergeKeepsEachProducerInIndexOrder) {
  auto j = PendingJournal::fresh();
  ASSERT_TRUE(j.merge_producer(indexed(1, 5)));
  ASSERT_TRUE(j.merge_producer(indexed(2, 1)));
  ASSERT_TRUE(j.merge_producer(indexed(1, 9)));
  ASSERT_TRUE(j.merge_producer(indexed(1, 7)));
  ASSERT_TRUE(j.merge_producer(indexed(1, 12)));
  ASSERT_TRUE(j.merge_producer(indexed(1, 7)));  // the same again: nothing changes
  std::vector<std::pair<int, std::uint32_t>> order;
  for (const auto& o : j.occurrences) order.emplace_back((*o.producer)[0], o.index);
  EXPECT_EQ(order, (std::vector<std::pair<int, std::uint32_t>>{{1, 5}, {1, 7}, {1, 9}, {1, 12}, {2, 1}}));
  ASSERT_TRUE(j.validate_occurrences());

  struct Case {
    const char* name;
    PendingOccurrence occurrence;
    std::string error;
  };
  auto same_producer_legacy = legacy("a", "b");
  same_producer_legacy.producer = j.occurrences[0].producer;
  const Case cases[] = {
      {"same index, other payload", indexed(1, 7, "other"), "pending occurrence identity conflict"},
      {"legacy for an indexed producer", same_producer_legacy, "mixed pending producer indices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = j.merge_producer(c.occurrence);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), c.error);
  }
  auto legacy_journal = PendingJournal::fresh();
  ASSERT_TRUE(legacy_journal.merge_producer(legacy("a", "b")));
  ASSERT_TRUE(legacy_journal.merge_producer(legacy("a", "b")));
  EXPECT_EQ(legacy_journal.occurrences.size(), 1u);
  PendingOccurrence unnamed = indexed(0, 1);
  unnamed.producer.reset();
  auto refused = legacy_journal.merge_producer(unnamed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "legacy producer requires replay");
}

TEST(PendingJournal, EncodingRefusesWhatExceedsTheAdmission) {
  auto j = PendingJournal::fresh();
  EXPECT_EQ(j.encode().error(), "empty pending journal");
  // 26 + 126 + L1 + L2 exactly at the bound passes; one byte more does not.
  const std::size_t room = kPendingJournalBound - 26 - 126;
  PendingOccurrence o;
  o.first = Bytes::from_vector(std::vector<std::uint8_t>(room - 1, 1));
  o.second = text("x");
  j.occurrences.push_back(o);
  EXPECT_TRUE(j.encode());
  j.occurrences[0].second = text("xy");
  auto over = j.encode();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "pending journal backing and metadata exceed admission");
}

}  // namespace
}  // namespace orvalis::receive::journal_test
