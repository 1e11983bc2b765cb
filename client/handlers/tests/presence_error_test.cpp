#include "orvalis/handlers/presence_error.h"

#include <gtest/gtest.h>

namespace orvalis::handlers {
namespace {

namespace base = zadazi::base;

TEST(PresenceErrorTest, EveryKindWithItsTextAndSource) {
  const PresenceError empty = PresenceError::push_name_empty();
  EXPECT_EQ(empty.message(), "cannot send presence without a push name set");
  EXPECT_EQ(empty.debug_string(), "PushNameEmpty");
  EXPECT_FALSE(empty.source());

  const PresenceError not_connected = PresenceError::client(client::ClientError::not_connected());
  EXPECT_EQ(not_connected.message(), "client is not connected");
  EXPECT_EQ(not_connected.debug_string(), "Client(NotConnected)");
  EXPECT_FALSE(not_connected.source());
  const PresenceError iq = PresenceError::client(client::ClientError::iq(client::IqError::timeout()));
  EXPECT_EQ(iq.message(), "IQ request failed: IQ request timed out");
  EXPECT_TRUE(iq.source().is<client::IqError>());  // the client error's own source

  const PresenceError other = PresenceError::other(base::add_context("writing presence", base::make_error("closed")));
  EXPECT_EQ(other.message(), "writing presence");
  ASSERT_TRUE(other.source());
  EXPECT_EQ(other.source().message(), "closed");

  base::DynError dyn = PresenceError::push_name_empty();
  EXPECT_EQ(dyn.message(), "cannot send presence without a push name set");
}

}  // namespace
}  // namespace orvalis::handlers
