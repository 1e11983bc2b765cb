// Finding the outstanding placeholder-resend request a response answers: by the named request, by request
// key and by chat, the newest matching one winning, retired and expired ones never.
#include "orvalis/persistence/pending_pdo_requests.h"

#include <gtest/gtest.h>

#include "zadazi/runtime/test_runtime.h"

namespace orvalis::persistence {
namespace {

using namespace std::chrono_literals;
using zadazi::runtime::TestRuntime;

const std::string kChat = "15551230000@s.whatsapp.net";

SharedPdoRequest request(std::string key, std::string message_id, std::uint64_t sequence, std::string chat = kChat) {
  auto r = std::make_shared<PendingPdoRequest>();
  r->key = std::move(key);
  r->chat = std::move(chat);
  r->message_id = std::move(message_id);
  r->sequence = sequence;
  return r;
}

struct Rig {
  TestRuntime rt;
  std::unique_ptr<PendingPdoRequests> pending;

  explicit Rig(bool by_chat = true) {
    PendingPdoSettings settings;
    settings.lookup_by_chat = by_chat;
    settings.requests.max_capacity = 64;
    settings.requests.time_to_live = 60s;
    settings.chats.max_capacity = 64;
    pending = std::make_unique<PendingPdoRequests>(rt, std::move(settings));
  }
  void add(SharedPdoRequest r) { ASSERT_TRUE(rt.run(pending->add(std::move(r)))); }
  SharedPdoRequest find(SharedPdoRequest named, std::vector<std::string> keys, std::string_view message_id) {
    const std::string wanted(message_id);
    auto found = rt.run(
        pending->find_pending_pdo_request(std::move(named), std::move(keys), kChat,
                                          [wanted](const PendingPdoRequest& r) { return r.message_id == wanted; }));
    EXPECT_TRUE(found.has_value());
    return found ? *found : nullptr;
  }
};

TEST(PendingPdoRequests, TheNewestMatchingCandidateWins) {
  Rig rig;
  const auto older = request("k1", "M1", 3);
  const auto newer = request("k2", "M1", 7);
  const auto other = request("k3", "M2", 9);
  rig.add(older);
  rig.add(newer);
  rig.add(other);
  EXPECT_EQ(rig.find(nullptr, {"k1"}, "M1"), newer) << "the chat's index brings the newer one";
  EXPECT_EQ(rig.find(nullptr, {}, "M2"), other);
  EXPECT_EQ(rig.find(nullptr, {"k3"}, "M3"), nullptr) << "no candidate matches";
  EXPECT_EQ(rig.find(request("k9", "M1", 11), {}, "M1")->sequence, 11u) << "the named request counts too";
}

TEST(PendingPdoRequests, WithoutLookupByChatOnlyTheKeysAreAsked) {
  Rig rig(false);
  const auto older = request("k1", "M1", 3);
  rig.add(older);
  rig.add(request("k2", "M1", 7));
  EXPECT_EQ(rig.find(nullptr, {"k1"}, "M1"), older);
  EXPECT_EQ(rig.find(nullptr, {"x", "y", "k2"}, "M1"), nullptr) << "at most two keys are looked at";
}

TEST(PendingPdoRequests, RetiredAndExpiredRequestsAreNeverReturned) {
  Rig rig;
  const auto retired = request("k1", "M1", 3);
  rig.add(retired);
  retired->pending.store(false);
  EXPECT_EQ(rig.find(nullptr, {}, "M1"), nullptr) << "the chat's index skips a retired request";

  rig.add(request("k2", "M1", 5));
  rig.rt.advance(61s);
  EXPECT_EQ(rig.find(nullptr, {}, "M1"), nullptr) << "expired, though its chat matches";
  EXPECT_EQ(rig.find(nullptr, {"k2"}, "M1"), nullptr);
}

}  // namespace
}  // namespace orvalis::persistence
