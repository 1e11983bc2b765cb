#include "velmora/backend/contact_error.h"

#include <gtest/gtest.h>

#include "zadazi/base/dyn_error.h"

namespace velmora::backend {
namespace {

using orvalis::client::IqError;
using zadazi::iq::UsernameQueryError;
using zadazi::iq::UsyncQueryError;

TEST(ContactErrorTest, TransparentVariantsShowTheWrappedError) {
  const ContactError username =
      ContactError::username(UsernameQueryError::invalid_query(UsyncQueryError(UsyncQueryError::Kind::EmptySid)));
  EXPECT_EQ(username.message(), "the username query is not a valid usync query: USync sid must not be empty");
  EXPECT_TRUE(username.debug_string().starts_with("Username(")) << username.debug_string();
  // Transparent: the next link is the wrapped error's own source.
  ASSERT_TRUE(username.source().is<UsyncQueryError>());

  const ContactError length = ContactError::username(UsernameQueryError::length_out_of_range(2));
  EXPECT_EQ(length.message(), "username length 2 is outside the 3..=35 the server accepts");
  EXPECT_FALSE(length.source());

  const ContactError iq = ContactError::iq(IqError::timeout());
  EXPECT_EQ(iq.message(), "IQ request timed out");
  EXPECT_EQ(iq.debug_string(), "Iq(Timeout)");
  const ContactError sock = ContactError::iq(IqError::socket(zadazi::socket::SocketError::socket_closed()));
  EXPECT_TRUE(sock.source().is<zadazi::socket::SocketError>());

  const ContactError jid = ContactError::unsupported_jid("status@broadcast");
  EXPECT_EQ(jid.message(), "unsupported contact JID: status@broadcast");
  EXPECT_EQ(jid.debug_string(), "UnsupportedJid(\"status@broadcast\")");
  EXPECT_FALSE(jid.source());

  zadazi::base::DynError dyn = ContactError::unsupported_jid("x@y");
  EXPECT_EQ(dyn.message(), "unsupported contact JID: x@y");
}

}  // namespace
}  // namespace velmora::backend
