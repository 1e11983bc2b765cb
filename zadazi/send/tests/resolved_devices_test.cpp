#include "zadazi/send/resolved_devices.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zadazi/send/participant_hash.h"

namespace zadazi::send {
namespace {

using binary::Jid;
using binary::JidServer;

TEST(CollectResolvedDeviceJids, AddsOwnDeviceOnlyWhenMissing) {
  const Jid own("100", JidServer::Pn, 0, 4);
  struct Case {
    const char* name;
    std::vector<Jid> devices;
    std::size_t expected_size;
  };
  const Case cases[] = {
      {"own device missing", {Jid("200", JidServer::Pn)}, 2},
      {"own device present", {Jid("200", JidServer::Pn), own}, 2},
      // Same user text and device number on another server counts as present.
      {"same user and device elsewhere", {Jid("100", JidServer::Lid, 0, 4)}, 1},
      {"duplicates removed", {Jid("200", JidServer::Pn), Jid("200", JidServer::Pn)}, 2},
  };
  for (const auto& c : cases) {
    const auto jids = collect_resolved_device_jids(c.devices, own);
    EXPECT_EQ(jids.size(), c.expected_size) << c.name;
    EXPECT_TRUE(std::is_sorted(jids.begin(), jids.end(), [](const Jid& a, const Jid& b) { return Jid::cmp(a, b) < 0; }))
        << c.name;
  }
}

TEST(ComputeDevicesPhash, HashesDevicesPlusOwnDevice) {
  const Jid own("100", JidServer::Pn, 0, 4);
  const std::vector<Jid> devices = {Jid("200", JidServer::Pn)};
  const std::vector<Jid> with_own = {Jid("200", JidServer::Pn), own};
  EXPECT_EQ(compute_devices_phash(devices, own), participant_hash(with_own).value());
  // Device 0 is written with ":0".
  std::string form;
  write_phash_form(devices[0], form);
  EXPECT_EQ(form, "200.0:0@s.whatsapp.net");
}

TEST(ResolvedDevices, CachesForTheFirstOwnDeviceOnly) {
  const Jid own("100", JidServer::Pn, 0, 4);
  const Jid other_own("100", JidServer::Pn, 0, 5);
  const ResolvedDevices resolved({Jid("200", JidServer::Pn), Jid("300", JidServer::Lid, 0, 1)});
  EXPECT_FALSE(resolved.cached_phash().has_value());
  const auto first = resolved.phash_for(own);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(resolved.cached_phash().has_value());
  EXPECT_EQ(resolved.cached_phash()->first, own);
  EXPECT_EQ(resolved.cached_phash()->second, *first);

  const auto second = resolved.phash_for(other_own);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(resolved.cached_phash()->first, own);  // the cache was left as it was
  EXPECT_EQ(resolved.phash_for(own), first);
  // An agent difference on an agent-free server is the same own device.
  EXPECT_EQ(resolved.phash_for(Jid("100", JidServer::Pn, 9, 4)), first);
}

TEST(ResolvedDevices, ConcurrentFirstCallsAgree) {
  const Jid own("100", JidServer::Pn, 0, 4);
  const ResolvedDevices resolved({Jid("200", JidServer::Pn)});
  std::vector<std::optional<std::string>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = resolved.phash_for(own); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(resolved.cached_phash()->second, *results[0]);
}

TEST(MsgSecretEntry, SharesChatTextForTheSameUser) {
  const Jid chat("100", JidServer::Pn);
  std::array<std::uint8_t, 32> secret;
  secret.fill(3);
  const auto own = MsgSecretEntry::create(chat, Jid("100", JidServer::Pn, 0, 7), "ID1", secret, 50, -5);
  EXPECT_EQ(*own.chat, "100@s.whatsapp.net");
  EXPECT_EQ(own.sender, own.chat);  // the same shared text, not a copy
  EXPECT_EQ(*own.id, "ID1");
  EXPECT_EQ(own.secret, secret);
  EXPECT_EQ(own.expires_at, 50);
  EXPECT_EQ(own.timestamp, 0);  // negative times are stored as 0

  const auto other =
      MsgSecretEntry::create(Jid("123-456", JidServer::Group), Jid("200", JidServer::Lid, 0, 2), "ID2", secret, 1, 9);
  EXPECT_EQ(*other.chat, "123-456@g.us");
  EXPECT_EQ(*other.sender, "200@lid");
  EXPECT_EQ(other.timestamp, 9);
}

}  // namespace
}  // namespace zadazi::send
