#include <gtest/gtest.h>

#include "orvalis/persistence/signal_adapter.h"

namespace orvalis::persistence {
namespace {

TEST(SenderKeyLocks, OneNameOneLockWhileItIsHeld) {
  auto context = std::make_shared<SignalContext>();
  SignalAdapter adapter(context);
  const lc::SenderKeyName name("120363@g.us", "111:1@lid.0");
  const lc::SenderKeyName setup_name("120363@g.us", "111:1@lid.0::setup");
  auto lock = adapter.sender_key_lock(name);
  EXPECT_EQ(adapter.sender_key_lock(name), lock);
  auto setup = adapter.sender_key_setup_lock(name);
  EXPECT_NE(setup, lock);
  EXPECT_EQ(adapter.sender_key_lock(setup_name), setup);  // the suffix names the same lock
  EXPECT_NE(adapter.sender_key_lock(lc::SenderKeyName("120363@g.us", "222@lid.0")), lock);
  EXPECT_EQ(context->sender_key_locks->size(), 2u);  // the third name's handle is gone
  lock.reset();
  setup.reset();
  EXPECT_EQ(context->sender_key_locks->size(), 0u);
}

}  // namespace
}  // namespace orvalis::persistence
