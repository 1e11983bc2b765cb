// The other identity of a contact over the mapping on a real store file: from the cache, from the store
// (which refills the cache), unknown, and addresses that have no other identity.
#include <gtest/gtest.h>
#include <orvalis/devices/lid_pn.h>
#include <orvalis/identity/identity_lookups.h>
#include <velmora_test/protocol_store_file.h>
#include <zadazi/runtime/test_runtime.h>

namespace zadazi::binary {
inline void PrintTo(const Jid& j, std::ostream* os) { *os << j.to_string(); }
}  // namespace zadazi::binary

namespace orvalis::client {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

struct Lookups : ::testing::Test {
  velmora_test::ProtocolStoreFile file;
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  std::shared_ptr<store::Backend> store;
  std::shared_ptr<devices::LidPnMapping> mapping;

  void SetUp() override { reopen(); }
  // The same file with an empty cache, as after a restart.
  void reopen() {
    mapping.reset();
    store.reset();
    store = file.open(rt, [this](auto task) { return rt->run(std::move(task)); });
    ASSERT_NE(store, nullptr);
    mapping = std::make_shared<devices::LidPnMapping>(store, std::make_shared<devices::LidPnCache>(*rt, zadazi::store::LidPnCacheSettings{}));
  }
  template <typename T>
  T run(zadazi::runtime::Task<T> task) {
    auto out = rt->run(std::move(task));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
};

TEST_F(Lookups, SecretAlternateFindsTheOtherIdentityWithoutDevice) {
  ASSERT_TRUE(run(mapping->add_lid_pn_mapping("100200300", "15551230000", devices::LearningSource::Usync, 1700000000)));
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "from the store" : "from the cache");
    if (restarted) reopen();
    auto from_lid = run(secret_alternate_jid(*mapping, Jid("100200300", JidServer::Lid, 0, 3)));
    ASSERT_TRUE(from_lid.has_value());
    EXPECT_EQ(*from_lid, Jid("15551230000", JidServer::Pn));
    auto from_pn = run(secret_alternate_jid(*mapping, Jid("15551230000", JidServer::Pn, 0, 5)));
    ASSERT_TRUE(from_pn.has_value());
    EXPECT_EQ(*from_pn, Jid("100200300", JidServer::Lid));
  }
  // The store hit refilled the cache: the cache-only look-up now knows it.
  EXPECT_EQ(run(alternate_identity_text(*mapping, Jid("100200300", JidServer::Lid, 0, 2))), "15551230000@s.whatsapp.net");
}

TEST_F(Lookups, UnknownAndOtherServersGiveNoneOrTheBlockListErrors) {
  struct Row {
    Jid jid;
    const char* block_error;
  };
  const Row rows[] = {
      {Jid("15559990000", JidServer::Pn), "no LID\u2194PN mapping for provided jid"},
      {Jid("999", JidServer::Lid), "no LID\u2194PN mapping for provided jid"},
      {Jid("120363000000000000", JidServer::Group), "jid is neither PN nor LID"},
      {Jid("15551230000", JidServer::Hosted), "jid is neither PN nor LID"},
      {Jid("15551230000", JidServer::HostedLid), "jid is neither PN nor LID"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.jid.to_string());
    auto secret = run(secret_alternate_jid(*mapping, row.jid));
    ASSERT_TRUE(secret.has_value());
    EXPECT_FALSE(*secret);
    EXPECT_FALSE(run(alternate_identity_text(*mapping, row.jid)));
    auto pair = run(block_list_jids(*mapping, row.jid));
    ASSERT_FALSE(pair.has_value());
    EXPECT_EQ(pair.error().message(), row.block_error);
  }
}

TEST_F(Lookups, BlockListPairPutsTheLidFirst) {
  ASSERT_TRUE(run(mapping->add_lid_pn_mapping("100200300", "15551230000", devices::LearningSource::Usync, 1700000000)));
  reopen();  // from the store
  const Jid lid("100200300", JidServer::Lid);
  const Jid pn("15551230000", JidServer::Pn);
  auto by_lid = run(block_list_jids(*mapping, lid));
  ASSERT_TRUE(by_lid.has_value());
  EXPECT_EQ(by_lid->first, lid);
  EXPECT_EQ(by_lid->second, pn);
  // A phone number with a device keeps it (the pair's second element is the address as given).
  const Jid pn_device("15551230000", JidServer::Pn, 0, 4);
  auto by_pn = run(block_list_jids(*mapping, pn_device));
  ASSERT_TRUE(by_pn.has_value());
  EXPECT_EQ(by_pn->first, lid);
  EXPECT_EQ(by_pn->second, pn_device);
}

}  // namespace
}  // namespace orvalis::client
