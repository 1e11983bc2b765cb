// The claim list of incoming messages: how deliveries are recorded and when a resend counts as dispatched.
#include "orvalis/receive/claims.h"

#include <gtest/gtest.h>

#include "message_schema/message.schema.h"

namespace orvalis::receive {
namespace claims_tests {

ContentFingerprint fp(std::uint8_t b) {
  ContentFingerprint f{};
  f[0] = b;
  return f;
}

TEST(ClaimList, RecordClaim) {
  ClaimList list;
  ClaimCell batch;
  EXPECT_FALSE(list.record_claim(fp(1), 0, false, 11, batch));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->load(), kClaimOpen);
  ASSERT_EQ(list.claims().size(), 1u);
  // The same content from the commit batch again: the claim takes the retained flag and the new token.
  ClaimCell other;
  EXPECT_FALSE(list.record_claim(fp(1), 0, true, 12, other));
  EXPECT_EQ(list.claims()[0].producer_token, 12u);
  EXPECT_TRUE(list.claims()[0].retained);
  EXPECT_EQ(list.claims()[0].state, other);  // the open cell is replaced by the new batch's
  // A direct dispatch of content already claimed is a duplicate and changes nothing.
  ClaimCell none;
  EXPECT_TRUE(list.record_claim(fp(1), 1, false, 0, none));
  EXPECT_FALSE(none);
  EXPECT_EQ(list.claims().size(), 1u);
}

TEST(ClaimList, DispatchedClaimSeenAgainFromARetainedProducer) {
  ClaimList list;
  ClaimCell cell;
  EXPECT_FALSE(list.record_claim(fp(2), 1, false, 0, cell));
  ClaimCell batch;
  EXPECT_TRUE(list.record_claim(fp(2), 0, true, 5, batch));
  EXPECT_EQ(list.claims()[0].dispatched, 2);
  EXPECT_FALSE(list.claims()[0].retained);
}

TEST(ClaimList, VoidClaimsNoLongerCount) {
  ClaimList list;
  ClaimCell cell;
  (void)list.record_claim(fp(3), 0, true, 7, cell);
  EXPECT_TRUE(list.any_live_claim());
  EXPECT_FALSE(list.fingerprint_claim_counts(fp(3)));  // open: not delivered yet
  cell->store(kClaimCommitted);
  EXPECT_TRUE(list.fingerprint_claim_counts(fp(3)));
  EXPECT_TRUE(list.producer_claim_counts(7));
  EXPECT_FALSE(list.producer_claim_counts(8));
  EXPECT_FALSE(list.producer_claim_counts(0));
  cell->store(kClaimVoid);
  EXPECT_FALSE(list.any_live_claim());
  EXPECT_FALSE(list.fingerprint_claim_counts(fp(3)));
  // A void claim is not matched: the same content makes a new claim.
  ClaimCell next;
  EXPECT_FALSE(list.record_claim(fp(3), 0, false, 9, next));
  EXPECT_EQ(list.claims().size(), 2u);
}

TEST(ClaimList, FullListRecordsNothing) {
  ClaimList list;
  ClaimCell cell;
  for (std::uint8_t i = 0; i < ClaimList::kMaxClaims; ++i) EXPECT_FALSE(list.record_claim(fp(i), 0, false, i, cell));
  EXPECT_FALSE(list.record_claim(fp(100), 0, false, 100, cell));
  EXPECT_EQ(list.claims().size(), ClaimList::kMaxClaims);
  EXPECT_FALSE(list.dispatched_elsewhere(1, fp(100), false));
}

TEST(ClaimList, DispatchedElsewhere) {
  struct Row {
    const char* what;
    std::uint8_t dispatched;
    std::uint64_t claim_token;
    std::uint8_t cell;
    std::uint64_t asking_token;
    bool both_switches;
    bool expected;
  } rows[] = {
      {"another delivery's committed claim", 0, 1, kClaimCommitted, 2, false, true},
      {"this delivery's own committed claim", 0, 1, kClaimCommitted, 1, false, false},
      {"own claim with both switches on still counts", 0, 1, kClaimCommitted, 1, true, true},
      {"an open claim of another delivery", 0, 1, kClaimOpen, 2, false, true},
      {"a void claim", 0, 1, kClaimVoid, 2, false, false},
      {"dispatched directly, one switch off", 1, 0, kClaimCommitted, 2, false, false},
      {"dispatched directly, both switches on", 1, 0, kClaimCommitted, 2, true, true},
      {"seen again from a retained producer", 2, 0, kClaimCommitted, 2, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ClaimList list;
    ClaimCell cell;
    (void)list.record_claim(fp(4), row.dispatched, false, row.claim_token, cell);
    cell->store(row.cell);
    EXPECT_EQ(list.dispatched_elsewhere(row.asking_token, fp(4), row.both_switches), row.expected);
    EXPECT_FALSE(list.dispatched_elsewhere(row.asking_token, fp(5), row.both_switches));
  }
}

TEST(InflightMessages, KeysAndBound) {
  zadazi::stanza::MessageInfo a;
  a.chat = zadazi::binary::Jid("1203", zadazi::binary::JidServer::Group);
  a.sender = zadazi::binary::Jid("1444", zadazi::binary::JidServer::Pn, 0, 3);
  a.id = zadazi::base::SmallString("M1");
  a.is_group = true;
  auto b = a;
  b.sender.device = 5;  // another device of the same participant: the same message
  auto c = a;
  c.sender = zadazi::binary::Jid("1555", zadazi::binary::JidServer::Pn);
  EXPECT_EQ(InflightMessages::key_of(a), InflightMessages::key_of(b));
  EXPECT_NE(InflightMessages::key_of(a), InflightMessages::key_of(c));

  InflightMessages table(2);
  ClaimCell cell;
  table.with_claims(a, [&](ClaimList& l) { return l.record_claim(fp(1), 0, false, 1, cell); });
  EXPECT_TRUE(table.with_claims(b, [](ClaimList& l) { return l.any_live_claim(); }));
  auto d = a;
  d.id = zadazi::base::SmallString("M2");
  table.with_claims(c, [](ClaimList&) { return 0; });
  table.with_claims(d, [](ClaimList&) { return 0; });  // the oldest key leaves
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.with_claims(a, [](ClaimList& l) { return l.any_live_claim(); }));
}

TEST(ContentFingerprint, FollowsTheEncoding) {
  message_schema::Message m;
  m.text = "hello";
  auto same = m;
  auto other = m;
  other.text = "hello!";
  EXPECT_EQ(content_fingerprint(m), content_fingerprint(same));
  EXPECT_NE(content_fingerprint(m), content_fingerprint(other));
}

}  // namespace claims_tests
}  // namespace orvalis::receive
