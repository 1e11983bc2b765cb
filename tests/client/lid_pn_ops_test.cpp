// The client's mapping operations on a client over a real store file, on the virtual clock: whether the
// account is 1:1-LID-migrated (device flag or server property), the address of a one-to-one chat, and the
// learning of pairings in a task of the client's runtime that a cancelled caller does not stop.
#include <orvalis/client/client_caches.h>
#include <orvalis/client/lid_pn_ops.h>
#include <zadazi/store/ab_props.h>

#include <algorithm>

#include "client_fixture.h"
#include "durability_fixture.h"
#include "velmora_test/forwarding_backend.h"

namespace zadazi::binary {
inline void PrintTo(const Jid& j, std::ostream* os) { *os << j.to_string(); }
}  // namespace zadazi::binary

namespace orvalis::client {
namespace {

using testing::FakeHttp;
using testing::NoDial;
using testing::StoreOnDisk;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
using zadazi::store::LearningSource;

// The real store; mapping writes fail while `refuse` is set.
class RefusingMappings final : public store::testing::ForwardingBackend {
 public:
  using ForwardingBackend::ForwardingBackend;
  bool refuse = false;

  store::StoreTask<void> put_lid_mappings(std::span<const store::LidPnMapping> mappings) const override {
    if (refuse) return refused();
    return inner_->put_lid_mappings(mappings);
  }

 private:
  static store::StoreTask<void> refused() {
    co_return std::unexpected(store::StoreError::validation("refused by test"));
  }
};

struct LidPnOps : ::testing::Test {
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  testing::LogCapture logs;
  StoreOnDisk disk{rt, [this](auto task) { return rt->run(std::move(task)); }};
  std::shared_ptr<RefusingMappings> store = std::make_shared<RefusingMappings>(disk.store);
  std::shared_ptr<Client> client;

  void SetUp() override {
    ASSERT_TRUE(disk.pm);
    // The device record over the refusing store, whose mappings the registry then uses.
    auto over_store = rt->run(persistence::PersistenceManager::open(store, *rt));
    ASSERT_TRUE(over_store && *over_store && **over_store);
    ClientBuilder b;
    b.runtime(rt)
        .persistence_manager(**over_store)
        .transport_factory(std::make_shared<NoDial>())
        .http_client(std::make_shared<FakeHttp>())
        .device_registry(true);
    auto built = b.build();
    ASSERT_TRUE(built.has_value());
    client = std::move(*built);
    rt->run_until_idle();
  }
  void TearDown() override {
    if (client) client->shutdown();
    rt->run_until_idle();
  }

  template <typename T>
  T run(Task<T> task) {
    auto out = rt->run(std::move(task));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  void set_migrated(bool migrated) {
    ASSERT_TRUE(rt->run(client->persistence().process_device_command(persistence::cmd::SetLidMigrated{migrated})));
  }
  void set_property(std::optional<std::string> value) {
    auto props = client->caches().ab_props();
    std::unordered_map<std::int32_t, std::string> values;
    if (value) values.emplace(kLidOneOnOneMigrationCode, *value);
    ASSERT_TRUE(rt->run(props->replace_all(std::move(values))));
  }
  void learn(std::string_view lid, std::string_view pn) {
    auto added = run(add_lid_pn_mapping(*client, lid, pn, LearningSource::Usync));
    ASSERT_TRUE(added.has_value()) << added.error().alternate();
  }
  std::optional<store::LidPnMapping> stored_row(std::string_view lid) {
    auto row = run(disk.store->get_lid_mapping(lid));
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }
  Task<void> caller(std::string lid, std::string pn) {
    [[maybe_unused]] auto added = co_await add_lid_pn_mapping(*client, lid, pn, LearningSource::Usync);
    ADD_FAILURE() << "the cancelled caller got an answer";
  }
};

TEST_F(LidPnOps, MigratedByTheDeviceFlagOrTheServerProperty) {
  struct Case {
    bool flag;
    std::optional<std::string> property;
    bool migrated;
  };
  const Case cases[] = {
      {false, std::nullopt, false}, {false, "1", true},       {false, "true", true},
      {false, "TRUE", true},        {false, "Enabled", true}, {false, "yes", false},
      {false, "0", false},          {true, "0", true},        {true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.flag << " " << c.property.value_or("(none)"));
    set_migrated(c.flag);
    set_property(c.property);
    EXPECT_EQ(run(is_lid_one_on_one_migrated(*client)), c.migrated);
  }
}

TEST_F(LidPnOps, OneToOneChatAddresses) {
  learn("100200300", "15551230000");
  struct Case {
    const char* name;
    bool migrated;
    Jid jid;
    Jid chat;
  };
  const Case cases[] = {
      {"LID with a known number", false, Jid("100200300", JidServer::Lid, 0, 2), Jid("15551230000", JidServer::Pn)},
      {"LID without a number", false, Jid("900", JidServer::Lid, 0, 2), Jid("900", JidServer::Lid)},
      {"phone number", false, Jid("15551230000", JidServer::Pn, 0, 3), Jid("15551230000", JidServer::Pn)},
      {"migrated: phone number with a known LID", true, Jid("15551230000", JidServer::Pn, 0, 2),
       Jid("100200300", JidServer::Lid, 0, 2)},
      {"migrated: hosted number with a known LID", true, Jid("15551230000", JidServer::Hosted, 0, 99),
       Jid("100200300", JidServer::HostedLid, 0, 99)},
      {"migrated: unknown number", true, Jid("15559990000", JidServer::Pn, 0, 2),
       Jid("15559990000", JidServer::Pn, 0, 2)},
      {"migrated: LID", true, Jid("100200300", JidServer::Lid, 0, 2), Jid("100200300", JidServer::Lid, 0, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_property(c.migrated ? std::optional<std::string>("1") : std::nullopt);
    EXPECT_EQ(run(one_to_one_chat_jid(*client, c.jid)), c.chat);
  }
}

// The learned pairing is stored and cached; the answer carries the row, flagged as new the first time.
TEST_F(LidPnOps, PersistAnswersTheLearnedRows) {
  std::vector<devices::LidPnPair> pairs{{"100200300", "15551230000"}, {"100200301", "15551230001"}};
  for (const bool again : {false, true}) {
    auto learned = run(persist_lid_pn_mapping(*client, pairs, LearningSource::Pairing, LearningOptions{}));
    ASSERT_TRUE(learned.has_value()) << learned.error().alternate();
    ASSERT_EQ(learned->rows.size(), 2u);
    EXPECT_EQ(learned->rows[1].lid, "100200301");
    EXPECT_EQ(learned->rows[1].learning_source, "pairing");
    EXPECT_EQ(learned->any_flagged(), !again);
  }
  EXPECT_TRUE(stored_row("100200300").has_value());
  EXPECT_EQ(run(client->caches().lid_pn()->get_pn_for_lid("100200301")), "15551230001");
  store->refuse = true;
  auto refused = run(add_lid_pn_mapping(*client, "100200302", "15551230002", LearningSource::Usync));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().alternate().find("refused by test"), std::string::npos);
}

// The caller goes while the task waits for the cache's update lock: the task still learns the pairing, and
// a failure is only logged.
TEST_F(LidPnOps, ACancelledCallerLeavesTheLearningTaskToFinish) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing store" : "store accepts");
    const std::string lid = fails ? "100200311" : "100200310";
    store->refuse = fails;
    std::optional<zadazi::runtime::MutexGuard> held = run(client->caches().lid_pn()->mapping_lock());
    auto waiting = rt->spawn(caller(lid, "15551231111"));
    rt->run_until_idle();
    waiting.abort();
    rt->run_until_idle();
    EXPECT_FALSE(stored_row(lid).has_value());
    held.reset();
    rt->run_until_idle();
    EXPECT_EQ(stored_row(lid).has_value(), !fails);
    EXPECT_EQ(run(client->caches().lid_pn()->get_pn_for_lid(lid)).has_value(), !fails);
    EXPECT_EQ(logs.count("Background LID-PN learning failed: "), fails ? 1u : 0u);
  }
}

}  // namespace
}  // namespace orvalis::client
