#include "orvalis/media/transfer_descriptor.h"

#include <gtest/gtest.h>

namespace orvalis::media {
namespace {

TEST(MediaTransferDescriptor, AlternateFlagOnly) {
  const zadazi::binary::Jid jid("1", zadazi::binary::JidServer::Pn);
  const auto plain = MediaTransferDescriptor::create(jid, 5);
  const auto alt = MediaTransferDescriptor::create_alternate(jid, 5);
  EXPECT_FALSE(plain.alternate);
  EXPECT_TRUE(alt.alternate);
  EXPECT_EQ(plain.jid, alt.jid);
  EXPECT_EQ(plain.value, alt.value);
}

}  // namespace
}  // namespace orvalis::media
