// The synchronous session checkout and commits the engine calls through the adapter, over a real keyed file:
// a checkout the cache refuses is the engine's backend error whose chain keeps the cache's own text, and a
// commit without a registered checkout hands the record back untouched.
#include <gtest/gtest.h>
#include <orvalis/persistence/signal_adapter.h>

#include "on_disk.h"

namespace orvalis::persistence {
namespace {

namespace zs = zadazi::store;

class SessionFastPath : public testing::OnDisk {
 protected:
  void SetUp() override {
    OnDisk::SetUp();
    store_ = open_store();
    manager_ = open_manager(store_);
    ASSERT_TRUE(manager_);
    cache_ = std::make_shared<zs::SignalCache>(100);
    adapter_ = std::make_unique<SignalAdapter>(make_signal_context(manager_, cache_, store_));
  }
  void TearDown() override {
    adapter_.reset();
    manager_.reset();
    store_.reset();
    OnDisk::TearDown();
  }

  std::shared_ptr<sqlite_storage::SqliteStore> store_;
  std::shared_ptr<PersistenceManager> manager_;
  std::shared_ptr<zs::SignalCache> cache_;
  std::unique_ptr<SignalAdapter> adapter_;
  const lp::ProtocolAddress kPeer{"222:3@lid", 0};
};

TEST_F(SessionFastPath, ASecondCheckoutIsABackendErrorThatKeepsTheCacheText) {
  // Not cached yet: the synchronous form cannot answer and says so without an error.
  EXPECT_EQ(adapter_->try_checkout_session(kPeer).kind, lp::TryCheckout::Kind::WouldBlock);
  auto loaded = rt_->block_on(adapter_->load_session(kPeer));
  ASSERT_TRUE(loaded && loaded->has_value());

  auto first = adapter_->try_checkout_session(kPeer);
  ASSERT_EQ(first.kind, lp::TryCheckout::Kind::Absent);
  EXPECT_TRUE(first.token.present());

  auto second = adapter_->try_checkout_session(kPeer);
  ASSERT_EQ(second.kind, lp::TryCheckout::Kind::Error);
  ASSERT_TRUE(second.error.has_value());
  EXPECT_EQ(second.error->kind(), lp::SignalProtocolError::Kind::BackendError);
  EXPECT_EQ(second.error->message(), "backend error in backend");
  const auto source = second.error->source();
  ASSERT_TRUE(source);
  EXPECT_EQ(source.message(), zs::kAlreadyCheckedOut);

  adapter_->restore_checkout(kPeer, first.token);
  EXPECT_EQ(adapter_->try_checkout_session(kPeer).kind, lp::TryCheckout::Kind::Absent);
}

TEST_F(SessionFastPath, ACommitWithoutACheckoutHandsTheRecordBack) {
  le::SessionRecord record;
  record.reservation_ceiling = 77;
  record.refresh_mark = true;
  for (const bool with_prekey : {false, true}) {
    auto out = with_prekey ? adapter_->commit_checkout_with_prekey(kPeer, record, lp::CheckoutToken{}, false,
                                                                   lp::kCommitConsumedPreKey, 5)
                           : adapter_->commit_checkout(kPeer, record, lp::CheckoutToken{}, false);
    EXPECT_EQ(out.kind, lp::SyncCommitOutcome::Kind::HandedBack);
    ASSERT_TRUE(out.record.has_value());
    EXPECT_EQ(out.record->reservation_ceiling, 77u);
    EXPECT_TRUE(out.record->refresh_mark);
  }
  // Nothing reached the cache.
  EXPECT_NE(cache_->has_session(kPeer), std::optional<bool>(true));
}

}  // namespace
}  // namespace orvalis::persistence
