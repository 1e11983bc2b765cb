// Session records: promotion and archiving, the search by base key, taken sessions and the refresh mark.
#include <gtest/gtest.h>

#include "engine_helpers.h"
#include "helpers.h"
#include "zadazi/libsignal/protocol/codec.h"

namespace zadazi::libsignal::engine {
namespace {

using testing::SeededRandom;

PairwiseState state_with_base(std::uint8_t base, std::uint32_t index = 0) {
  auto s = PairwiseState::create(test::key_of(1), test::key_of(2), Secret32(test::key_of(3)), 1, 2);
  RatchetChain c;
  c.ratchet_key = test::key_of(4);
  c.chain_key = Secret32(test::key_of(5));
  c.private_key = Secret32(test::key_of(6));
  c.index = index;
  s.sending_chain = c;
  s.core_mut().base_key = test::key_of(base);
  return s;
}

TEST(SessionRecordTest, PromoteKeepsFortyArchived) {
  SessionRecord r;
  r.promote_state(state_with_base(1));
  EXPECT_EQ(r.archived_count(), 0u);
  for (std::uint8_t b = 2; b <= 42; ++b) r.promote_state(state_with_base(b));
  EXPECT_EQ(r.archived_count(), 40u);
  r.reservation_ceiling = 5;
  r.reservation_exempt = true;
  r.promote_state(state_with_base(43));
  EXPECT_EQ(r.archived_count(), 40u);
  EXPECT_EQ(*decode_session_structure((*r.archived)[0])->core().base_key, test::key_of(42));
  EXPECT_EQ(*decode_session_structure((*r.archived)[39])->core().base_key, test::key_of(3));
  EXPECT_FALSE(r.reservation_ceiling.has_value());
  EXPECT_TRUE(r.reservation_exempt);
}

TEST(SessionRecordTest, ArchiveBurnsTheReservation) {
  struct Row {
    std::uint32_t index, ceiling;
    bool closed;
    std::optional<std::uint32_t> archived_index;  // nullopt: sending chain removed
  };
  const Row rows[] = {
      {4, 10, false, 10}, {50, 2100, false, std::nullopt}, {4, 10, true, std::nullopt}, {12, 10, false, 12}};
  for (const auto& row : rows) {
    SessionRecord r;
    r.current = state_with_base(1, row.index);
    r.current->sending_chain->closed = row.closed;
    r.reservation_ceiling = row.ceiling;
    r.reservation_token = ReservationToken{};
    r.reservation_confirmed = true;
    r.reservation_extra = true;
    r.reservation_exempt = true;
    ASSERT_TRUE(r.archive_current_state().has_value());
    EXPECT_FALSE(r.current.has_value());
    EXPECT_FALSE(r.reservation_ceiling || r.reservation_token || r.reservation_confirmed || r.reservation_extra);
    EXPECT_TRUE(r.reservation_exempt);
    auto archived = decode_session_structure((*r.archived)[0]);
    ASSERT_TRUE(archived.has_value());
    if (row.archived_index) {
      ASSERT_TRUE(archived->sending_chain.has_value()) << row.index;
      EXPECT_EQ(archived->sending_chain->index, *row.archived_index);
    } else {
      EXPECT_FALSE(archived->sending_chain.has_value()) << row.index;
    }
  }
}

TEST(SessionRecordTest, FindMatchingState) {
  SessionRecord r;
  r.promote_state(state_with_base(7));
  r.promote_state(state_with_base(8));
  r.promote_state(state_with_base(7));
  r.promote_state(state_with_base(9));
  auto current = r.find_matching_state(3, test::key_of(9));
  EXPECT_EQ(current->kind, StateMatch::Kind::Current);
  auto newest = r.find_matching_state(3, test::key_of(7));
  EXPECT_EQ(newest->kind, StateMatch::Kind::Archived);
  EXPECT_EQ(newest->index, 0u);
  EXPECT_EQ(r.find_matching_state(4, test::key_of(9))->kind, StateMatch::Kind::None);
  EXPECT_EQ(r.find_matching_state(3, test::key_of(1))->kind, StateMatch::Kind::None);
  // An archived entry that does not decode ends the search with its error.
  SessionRecord broken;
  ArchivedStates::insert(broken.archived, 0, zadazi::base::Bytes::copy_from(std::vector<std::uint8_t>{0x0B}));
  EXPECT_EQ(broken.find_matching_state(3, test::key_of(1)).error().message(),
            "invalid encoding: unsupported wire type");
}

TEST(SessionRecordTest, AccessorsAndBurnLimit) {
  SessionRecord empty;
  EXPECT_EQ(empty.serialized_base_key().error().detail(), "current state absent");
  EXPECT_EQ(empty.remote_registration_id().error().message(), "invalid persisted session");
  SessionRecord r;
  r.current = state_with_base(5);
  EXPECT_EQ(r.serialized_base_key()->size(), 33u);
  r.current->core_mut().base_key_with_type = false;
  EXPECT_EQ(r.serialized_base_key()->size(), 32u);
  EXPECT_EQ(*r.remote_registration_id(), 2u);
  r.current->core_mut().base_key.reset();
  EXPECT_EQ(r.serialized_base_key().error().detail(), "base key absent");
  r.reservation_ceiling = 2001;
  EXPECT_EQ(burn_reserved_counters(r).error(), EngineError::encoding("reservation burn exceeds limit"));
  EXPECT_EQ(r.current->sending_chain->index, 0u);
  r.reservation_ceiling = 2000;
  EXPECT_TRUE(burn_reserved_counters(r).has_value());
  EXPECT_EQ(r.current->sending_chain->index, 2000u);
}

TEST(TakenSessionTest, PutBackAndRefreshMark) {
  SessionRecord r;
  r.current = state_with_base(5);
  r.reservation_ceiling = 9;
  r.refresh_mark = false;
  {
    TakenSession t(r);
    EXPECT_FALSE(r.current.has_value());
    EXPECT_FALSE(r.reservation_ceiling.has_value());
    t.parts().current->core_mut().root_key = Secret32(test::key_of(0x66));
    t.mark_refresh_if_rekeyed(false);
    EXPECT_FALSE(r.refresh_mark);
    t.mark_refresh_if_rekeyed(true);
    EXPECT_TRUE(r.refresh_mark);
  }
  EXPECT_TRUE(r.current.has_value());
  EXPECT_EQ(*r.reservation_ceiling, 9u);
  r.refresh_mark = false;
  r.reservation_confirmed = true;
  {
    TakenSession t(r);
    t.parts().current->sending_chain->ratchet_key = test::key_of(0x77);
    t.mark_refresh_if_rekeyed(true);
  }
  EXPECT_FALSE(r.refresh_mark);
  r.reservation_confirmed = false;
  {
    TakenSession t(r);  // unchanged keys: no mark
    t.mark_refresh_if_rekeyed(true);
  }
  EXPECT_FALSE(r.refresh_mark);
}

}  // namespace
}  // namespace zadazi::libsignal::engine
