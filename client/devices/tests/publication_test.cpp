// The publication of a verified answer over a real store file: one store write for every list, the rows
// left under a phone number once the LID is known, and the Signal side of devices that left or were reset.
#include "fixture.h"
#include "orvalis/core/device_registry_errors.h"
#include "orvalis/devices/device_sync.h"
#include "orvalis/store/signal_row_adapter.h"
#include "refusing_store.h"
#include "zadazi/store/signal_cache.h"

namespace orvalis::devices::testing {
namespace {

using store::testing::RefusingStore;
using zadazi::keys::ProtocolAddress;

std::string address_text(const Jid& j) {
  ProtocolAddress a(0);
  a.assign_jid(j);
  return std::string(a.text());
}

class PublishTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    refusing_ = std::make_shared<RefusingStore>(store_);
    registry_ = std::make_shared<DeviceRegistry>(refusing_, lid_pn_, topology_);
    cache_ = std::make_shared<zadazi::store::SignalCache>(1000);
    rows_ = std::make_shared<store::SignalRowAdapter>(*store_);
  }

  // Inside a maintenance scope whose Signal side is the real cache over the file, unless told otherwise.
  PublicationSignal signal(bool scoped = true) {
    HostedSignal h;
    h.cache = cache_;
    h.rows = rows_;
    h.scope_current = [this] { return scope_current_; };
    h.flush = [this]() -> Task<std::expected<void, zadazi::base::DynError>> {
      ++flushes_;
      auto flushed = co_await cache_->flush(*rows_);
      if (!flushed) co_return std::unexpected(zadazi::base::make_error("flush failed"));
      co_return std::expected<void, zadazi::base::DynError>{};
    };
    side_.hosted = std::move(h);
    return PublicationSignal{side_, scoped ? &scope_ : nullptr};
  }
  std::expected<std::vector<Jid>, zadazi::base::DynError> publish(DeviceListPublication publication,
                                                                  PublicationSignal s) {
    return run([](DeviceRegistry& registry, PublicationSignal s,
                  DeviceListPublication p) -> Task<std::expected<std::vector<Jid>, zadazi::base::DynError>> {
      auto lease = co_await registry.topology().acquire_lease();
      co_return co_await publish_device_lists(registry, s, std::move(p));
    }(*registry_, std::move(s), std::move(publication)));
  }
  void put_session(const Jid& j) {
    ASSERT_TRUE(run(store_->session_write(address_text(j), zadazi::base::Bytes::copy_from(std::string_view("rec"))))
                    .has_value());
  }
  bool has_session(const Jid& j) {
    auto has = run(store_->has_session(address_text(j)));
    EXPECT_TRUE(has.has_value());
    return has && *has;
  }

  std::shared_ptr<RefusingStore> refusing_;
  std::shared_ptr<zadazi::store::SignalCache> cache_;
  std::shared_ptr<store::SignalRowAdapter> rows_;
  const SignalMaintenanceScope scope_ = std::make_shared<bool>(true);
  bool scope_current_ = true;
  int flushes_ = 0;
};

// One refused row refuses the whole write: no list of the answer reaches the store, the devices that left
// keep their sessions, and the failure says what was being written.
TEST_F(PublishTest, ARefusedBatchWritesNoListAtAll) {
  store(record("333", {{0, std::nullopt, false}, {3, 3u, false}}, 1));
  refusing_->refuse_lists = {"444"};
  refusing_->list_writes = 0;
  DeviceListPublication p;
  p.lists.push_back(record("333", {{0, std::nullopt, false}}, 2));
  p.lists.push_back(record("444", {{0, std::nullopt, false}}, 1));
  p.removed_devices = {{pn("333"), 3}};

  auto got = publish(std::move(p), signal());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().alternate().starts_with("Failed to update device lists in backend: "))
      << got.error().alternate();
  EXPECT_EQ(refusing_->list_writes, 0);
  ASSERT_TRUE(stored_row("333").has_value());
  EXPECT_EQ(stored_row("333")->raw_id, 1u);
  EXPECT_FALSE(stored_row("444").has_value());
  EXPECT_TRUE(side_.retired.empty());
}

// A list fetched under a phone number whose LID is known is written under the LID and the phone-number row
// goes; a delete the store refuses only leaves the old row behind.
TEST_F(PublishTest, AListUnderAPhoneNumberMovesToItsLid) {
  struct Case {
    const char* phone;
    const char* lid;
    bool refuse_delete;
  };
  for (const Case c : {Case{"111", "900", false}, Case{"112", "901", true}}) {
    SCOPED_TRACE(c.refuse_delete ? "delete refused" : "delete accepted");
    store(record(c.phone, {{0, std::nullopt, false}}, 1));
    learn(c.lid, c.phone);
    if (c.refuse_delete) refusing_->refuse_deletes = {c.phone};
    DeviceListPublication p;
    p.device_addresses = {pn(c.phone), pn(c.phone, 2)};
    p.lists.push_back(record(c.phone, {{0, std::nullopt, false}, {2, 2u, false}}, 3));
    p.lists.push_back(record("222", {{0, std::nullopt, false}}));

    auto got = publish(std::move(p), signal());
    ASSERT_TRUE(got.has_value()) << got.error().alternate();
    EXPECT_EQ(*got, (std::vector<Jid>{pn(c.phone), pn(c.phone, 2)}));
    ASSERT_TRUE(stored_row(c.lid).has_value());
    EXPECT_EQ(stored_row(c.lid)->raw_id, 3u);
    EXPECT_TRUE(stored_row("222").has_value());
    EXPECT_EQ(stored_row(c.phone).has_value(), c.refuse_delete);
    EXPECT_EQ(cached(c.phone), nullptr);
    ASSERT_NE(cached(c.lid), nullptr);
    EXPECT_EQ(cached(c.lid)->devices.size(), 2u);
  }
}

// A companion that left is retired and the retirement committed inside the scope before its sender-key
// rows go; the primary needs neither a scope nor a retirement.
TEST_F(PublishTest, ALeftCompanionIsRetiredAndCommittedInsideTheScope) {
  struct Case {
    const char* name;
    std::uint16_t device;
    bool scoped;
    bool current;
    const char* error;  // none: published
  };
  const Case cases[] = {
      {"companion", 3, true, true, nullptr},
      {"primary without a scope", 0, false, true, nullptr},
      {"companion without a scope", 3, false, true, "device-list response requires Signal maintenance"},
      {"scope moved on", 3, true, false, "connection or processing permit changed during Signal maintenance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    side_.retired.clear();
    flushes_ = 0;
    scope_current_ = c.current;
    const std::vector<store::SenderKeyDeviceStatus> tracked{{store::share_text(pn("111", c.device).to_string()), true}};
    ASSERT_TRUE(run(store_->set_sender_key_status("g@g.us", tracked)).has_value());
    DeviceListPublication p;
    p.removed_devices = {{pn("111"), c.device}};

    auto got = publish(std::move(p), signal(c.scoped));
    const auto left = run(store_->get_sender_key_devices("g@g.us")).value();
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().alternate();
      EXPECT_TRUE(left.empty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().alternate(), c.error);
      EXPECT_EQ(left.size(), 1u);
    }
    const bool retires = c.device != 0 && c.scoped;
    EXPECT_EQ(side_.retired.size(), retires ? 1u : 0u);
    EXPECT_EQ(flushes_, retires && c.current ? 1 : 0);
    ASSERT_TRUE(run(store_->clear_sender_key_devices("g@g.us")).has_value());
  }
}

// A sender-key clean-up the store refuses fails the publication, and the device is forgotten in the
// in-memory tracking under both of its user's keys.
TEST_F(PublishTest, ARefusedSenderKeyCleanupForgetsTheDevice) {
  learn("900", "111");
  refusing_->refuse_sender_key_cleanup = true;
  DeviceListPublication p;
  p.removed_devices = {{pn("111"), 3}};

  auto got = publish(std::move(p), signal());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().alternate().find("refused by test"), std::string::npos) << got.error().alternate();
  EXPECT_EQ(side_.forgotten, (std::vector<std::pair<std::string, std::uint16_t>>{{"900", 3}, {"111", 3}}));
}

// A reset account's companions lose their sessions and identities in the real Signal store, committed in
// the scope; its primary keeps its session, and a reset nothing replaces is forgotten.
TEST_F(PublishTest, AResetAccountsCompanionsAreClearedInsideTheScope) {
  store(record("222", {{0, std::nullopt, false}, {4, 4u, false}}, 1));
  put_session(pn("222", 4));
  put_session(Jid("222", JidServer::Hosted, 0, 4));
  put_session(pn("222"));
  ASSERT_TRUE(run(store_->identity_write(address_text(pn("222", 4)), IdentityKey{})).has_value());
  DeviceListPublication p;
  p.reset_users.push_back({record("222", {{0, std::nullopt, false}, {4, 4u, false}}, 1), pn("222"), true});

  auto refused = publish(p, signal(false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().downcast_ref<client::DeviceListMaintenanceRequired>(), nullptr);
  EXPECT_TRUE(has_session(pn("222", 4)));

  auto got = publish(std::move(p), signal());
  ASSERT_TRUE(got.has_value()) << got.error().alternate();
  EXPECT_EQ(flushes_, 1);
  EXPECT_TRUE(side_.retired.empty());  // the scope's own clearing, not the retirement hook
  EXPECT_FALSE(has_session(pn("222", 4)));
  EXPECT_FALSE(has_session(Jid("222", JidServer::Hosted, 0, 4)));
  EXPECT_TRUE(has_session(pn("222")));
  auto identity = run(store_->load_identity(address_text(pn("222", 4))));
  ASSERT_TRUE(identity.has_value());
  EXPECT_FALSE(identity->has_value());
  EXPECT_FALSE(stored_row("222").has_value());
}

}  // namespace
}  // namespace orvalis::devices::testing
