// Session establishment for a fan-out and the chunked encryption: the LID session first, one fetch for the
// devices without a session, 406 answers, chunk bounds and the device fingerprint.
#include <gtest/gtest.h>

#include "fanout_fixture.h"
#include "zadazi/send/fanout_encrypt.h"

namespace zadazi::send {
namespace {

using binary::Jid;
using binary::JidServer;
using testing::Peer;

struct SessionWorld : testing::World {
  SessionWorld() : World(Jid("111", JidServer::Pn, 0, 1), std::nullopt, 700) {}

  FanoutSessionPlan plan(const std::vector<Jid>& devices) {
    auto out = rt.run(establish_fanout_sessions(context, rt, account.stores, devices, std::nullopt, nullptr));
    EXPECT_TRUE(out.has_value());
    EXPECT_TRUE(out->has_value()) << (*out).error().alternate();
    return std::move(**out);
  }
};

TEST(FanoutSessionsTest, ChunkBoundsAndFingerprint) {
  std::vector<std::size_t> bounds;
  for (std::size_t j = 0; j < 16; ++j) bounds.push_back(chunk_bounds(20, 16, j).first);
  bounds.push_back(chunk_bounds(20, 16, 15).second);
  EXPECT_EQ(bounds, (std::vector<std::size_t>{0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 18, 20}));
  EXPECT_EQ(device_fingerprint({}), 0xcbf29ce484222325ull);
  const std::vector<Jid> a = {Jid("1", JidServer::Pn, 0, 2), Jid("1", JidServer::Lid, 0, 2)};
  const std::vector<Jid> b = {Jid("1", JidServer::Lid, 0, 2), Jid("1", JidServer::Pn, 0, 2)};
  EXPECT_NE(device_fingerprint(a), device_fingerprint(b));
}

TEST(FanoutSessionsTest, LidSessionFirstAndNewSessionsUnderTheLid) {
  SessionWorld w;
  w.context.lids["222"] = "8222";
  // A session under the LID already exists for device 0; device 1 has none anywhere.
  Peer& lid0 = w.add(Jid("8222", JidServer::Lid, 0, 0));
  w.add(Jid("222", JidServer::Pn, 0, 1));
  ASSERT_TRUE(w.plan({lid0.jid}).failed_devices.empty());  // opens the LID session
  const std::vector<Jid> devices = {Jid("222", JidServer::Pn, 0, 0), Jid("222", JidServer::Pn, 0, 1)};
  w.context.fetches.clear();
  FanoutSessionPlan plan = w.plan(devices);
  ASSERT_EQ(plan.session_overrides.size(), 2u);
  EXPECT_EQ(plan.session_addresses[0].text(), "8222@lid.0");
  EXPECT_EQ(plan.session_addresses[1].text(), "8222:1@lid.0");
  // Only device 1 is fetched, in its own form.
  ASSERT_EQ(w.context.fetches.size(), 1u);
  ASSERT_EQ(w.context.fetches[0].size(), 1u);
  EXPECT_TRUE(binary::JidEqual{}(w.context.fetches[0][0], devices[1]));
  EXPECT_TRUE(plan.failed_devices.empty());
  EXPECT_TRUE(w.account.self.sessions.has_record(session_address_of(Jid("8222", JidServer::Lid, 0, 1))));
}

TEST(FanoutSessionsTest, FetchAnswers) {
  struct Row {
    const char* name;
    std::optional<std::uint16_t> whole;
    std::optional<std::uint16_t> named;
    bool fails;
    std::size_t failed;
    std::size_t rejected;
    bool prekeys_rejected;
  };
  const Row rows[] = {
      {"whole 406", 406, std::nullopt, false, 3, 0, true},
      {"whole 500", 500, std::nullopt, true, 0, 0, false},
      {"one named 406", std::nullopt, 406, false, 1, 1, true},
      {"one named 500", std::nullopt, 500, false, 1, 0, false},
  };
  for (const Row& row : rows) {
    SessionWorld w;
    std::vector<Jid> devices;
    for (std::uint16_t d = 0; d < 3; ++d) devices.push_back(w.add(Jid("333", JidServer::Pn, 0, d)).jid);
    w.context.fetch_error = row.whole;
    if (row.named) w.context.device_errors[devices[0].to_string()] = *row.named;
    auto out = w.rt.run(establish_fanout_sessions(w.context, w.rt, w.account.stores, devices, std::nullopt, nullptr));
    ASSERT_TRUE(out.has_value()) << row.name;
    if (row.fails) {
      EXPECT_FALSE(out->has_value()) << row.name;
      EXPECT_EQ(w.context.counters[static_cast<std::uint16_t>(SendCounterKind::PrekeyFetchFailed)], 3u) << row.name;
      continue;
    }
    ASSERT_TRUE(out->has_value()) << row.name;
    const FanoutSessionPlan& plan = **out;
    EXPECT_EQ(plan.failed_devices.size(), row.failed) << row.name;
    EXPECT_EQ(plan.rejected_devices.size(), row.rejected) << row.name;
    EXPECT_EQ(plan.prekeys_rejected, row.prekeys_rejected) << row.name;
    // A device the server named or refused is never counted as a missing bundle.
    EXPECT_EQ(w.context.counters.count(static_cast<std::uint16_t>(SendCounterKind::MissingBundle)), 0u) << row.name;
    EXPECT_EQ(plan.first_error.has_value(), row.whole.has_value()) << row.name;
  }
}

TEST(FanoutSessionsTest, StaleBundleIsDroppedAndCountedMissing) {
  SessionWorld w;
  const Jid d = w.add(Jid("444", JidServer::Pn, 0, 0)).jid;
  w.context.stale_bundles.insert(d.to_string());
  FanoutSessionPlan plan = w.plan({d});
  ASSERT_EQ(plan.failed_devices.size(), 1u);
  EXPECT_EQ(w.context.counters[static_cast<std::uint16_t>(SendCounterKind::MissingBundle)], 1u);
  EXPECT_FALSE(w.account.self.sessions.has_record(session_address_of(d)));
}

TEST(FanoutSessionsTest, ChunkedEncryptionSkipsAndCountsFailures) {
  for (const std::size_t n : {0u, 5u, 6u, 20u}) {
    SessionWorld w;
    std::vector<Jid> devices;
    for (std::size_t d = 0; d < n; ++d) devices.push_back(w.add(Jid("555", JidServer::Pn, 0, d), d != 2).jid);
    FanoutSessionPlan plan = w.plan(devices);
    const std::vector<std::uint8_t> plaintext(40, 7);
    const int clones_before = w.account.stores.clones;
    auto result = w.rt.run(encrypt_devices_in_chunks(std::move(plan), w.rt, w.account.stores, devices, plaintext));
    ASSERT_TRUE(result.has_value()) << n;
    EXPECT_EQ(result->ciphertexts.size(), n > 2 ? n - 1 : n) << n;
    // The device without a bundle failed already in the plan: its encryption failure is not unexpected.
    EXPECT_EQ(result->unexpected_failures, 0u) << n;
    EXPECT_EQ(result->first_error.has_value(), n > 2) << n;
    EXPECT_EQ(w.account.stores.clones - clones_before,
              n > kInlineEncryptLimit ? static_cast<int>(std::min<std::size_t>(n, 16)) : 0)
        << n;
    for (const auto& c : result->ciphertexts) {
      Peer* peer = nullptr;
      for (auto& p : w.peers)
        if (binary::JidEqual{}(p->jid, c.device)) peer = p.get();
      ASSERT_NE(peer, nullptr);
      auto padded = peer->decrypt(w.account.own_pn, c.enc_type, c.ciphertext);
      ASSERT_TRUE(padded.has_value()) << padded.error();
      EXPECT_EQ(*padded, plaintext);
    }
  }
}

}  // namespace
}  // namespace zadazi::send
