// Group routing records inside a client logged in to the stand-in, over a real store file: the cache, the
// persisted copy and the server's group info query with its participant hash and "not modified" answer.
#include "orvalis/client/group_routing.h"

#include <gtest/gtest.h>

#include "online_fixture.h"
#include "orvalis/client/client_caches.h"
#include "velmora_test/chat_server/group_service.h"

namespace orvalis::client::testing {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

constexpr std::chrono::seconds kLimit{60};
const Jid kGroup("120363000", JidServer::Group);

cs::GroupRecord two_members() {
  return {"120363000",
          false,
          {{"15550000001", "s.whatsapp.net", std::nullopt}, {"15550000002", "s.whatsapp.net", std::nullopt}}};
}

class GroupRouting : public Online {
 protected:
  void SetUp() override {
    start();
    ASSERT_NE(server, nullptr);
    groups_ = std::make_shared<cs::GroupService>();
    groups_->set(two_members());
    groups_->install(*server);
    run_in_background();
    auto conn = server->wait_connection(0, kLimit);
    ASSERT_TRUE(conn && conn->wait_established(kLimit));
    ASSERT_NE(events->wait_for(EventType::Connected, kLimit), nullptr);
  }

  template <class T>
  T await(Task<T> task) {
    auto r = rt->block_on(std::move(task));
    if (!r) ADD_FAILURE() << "the runtime ended first";
    return std::move(r.value());
  }
  zadazi::store::SharedGroupRoutingInfo lookup(bool force) {
    auto r = await(query_group_info_cached(*client, kGroup, force));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }
  std::optional<std::string> row() {
    auto r = await(disk->store->get_group_metadata(kGroup.to_string()));
    if (!r || !*r) return std::nullopt;
    return std::string(reinterpret_cast<const char*>((*r)->data()), (*r)->size());
  }
  void put_row(const std::string& text) {
    EXPECT_TRUE(await(disk->store->put_group_metadata(kGroup.to_string(), zadazi::base::Bytes::copy_from(text))));
  }
  void drop_cached() { (void)await(client->caches().groups().invalidate(kGroup)); }

  std::shared_ptr<cs::GroupService> groups_;
};

TEST_F(GroupRouting, AFirstLookupAsksTheServerPersistsAndCachesTheRecord) {
  auto first = lookup(false);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->participants.size(), 2u);
  EXPECT_EQ(first->participants[0].user.view(), "15550000001");
  EXPECT_EQ(groups_->hashes(), std::vector<std::string>{""});
  const auto stored = row();
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find("\"addressing_mode\":\"pn\""), std::string::npos);
  EXPECT_EQ(lookup(false), first);  // from the cache: no second query
  EXPECT_EQ(groups_->queries(), 1);
}

TEST_F(GroupRouting, ARefreshSendsTheHashAndKeepsTheRecordTheServerCallsUnchanged) {
  auto first = lookup(false);
  ASSERT_NE(first, nullptr);
  auto again = lookup(true);
  EXPECT_EQ(again, first);
  ASSERT_EQ(groups_->hashes().size(), 2u);
  EXPECT_EQ(groups_->hashes()[1], cs::GroupService::member_hash(two_members().members));
}

TEST_F(GroupRouting, APersistedRecordIsOfferedByItsHashAndNotRewritten) {
  ASSERT_NE(lookup(false), nullptr);
  const std::string padded = *row() + "  \n";
  put_row(padded);
  drop_cached();
  auto back = lookup(false);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->participants.size(), 2u);
  EXPECT_EQ(groups_->hashes().back(), cs::GroupService::member_hash(two_members().members));
  EXPECT_EQ(row(), padded);        // not-modified: the row stays as it was
  EXPECT_EQ(lookup(false), back);  // and the cache holds it again
}

TEST_F(GroupRouting, ARowWithTrailingTextIsIgnored) {
  ASSERT_NE(lookup(false), nullptr);
  put_row(*row() + "x");
  drop_cached();
  ASSERT_NE(lookup(false), nullptr);
  EXPECT_EQ(groups_->hashes().back(), "");  // asked without a hash
}

TEST_F(GroupRouting, NotModifiedWithNothingToFallBackOnFails) {
  groups_->answer_not_modified(true);
  auto r = await(query_group_info_cached(*client, kGroup, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), GroupError::Kind::InvalidRequest);
  EXPECT_NE(r.error().message().find(kNotModifiedWithoutCache), std::string::npos);
}

TEST_F(GroupRouting, ALidGroupKeepsThePhoneNumbersItsAnswerDisclosed) {
  groups_->set({"120363000", true, {{"901", "lid", "15550000001@s.whatsapp.net"}, {"902", "lid", std::nullopt}}});
  auto info = lookup(false);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->addressing_mode, zadazi::group_routing::AddressingMode::Lid);
  const auto* pn = info->pn_for_lid("901");
  ASSERT_NE(pn, nullptr);
  EXPECT_EQ(pn->user.view(), "15550000001");
  EXPECT_EQ(info->pn_for_lid("902"), nullptr);  // nobody knows it: stays unmapped
}

}  // namespace
}  // namespace orvalis::client::testing
