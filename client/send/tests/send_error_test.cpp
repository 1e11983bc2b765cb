#include "orvalis/send/send_error.h"

#include <gtest/gtest.h>

#include "orvalis/errors/feature_errors.h"

namespace orvalis::send::error_test {
namespace {

using client::ClientError;
using client::GroupError;
using client::IqError;
using client::MessageOpError;
using zadazi::base::DynError;
using K = MessageOpError::Kind;

TEST(SendErrorClassification, EachKnownKindAndTheRest) {
  struct Row {
    const char* name;
    std::function<DynError()> make;
    K kind;
  };
  const Row rows[] = {
      {"classified already", [] { return DynError(MessageOpError::invalid_request("x")); }, K::InvalidRequest},
      {"fan-out", [] { return DynError(zadazi::send::FanoutError::unresolved()); }, K::NoRecipientDevice},
      {"primary rejected", [] { return DynError(client::PrimaryDeviceRejected{401}); }, K::PrimaryDeviceRejected},
      {"group iq", [] { return DynError(GroupError(IqError::timeout())); }, K::Iq},
      {"group invalid request", [] { return DynError(GroupError::invalid_request("bad")); }, K::InvalidRequest},
      {"group internal around not logged in",
       [] { return DynError(GroupError(DynError(ClientError::not_logged_in()))); }, K::NotLoggedIn},
      {"group description conflict", [] { return DynError(GroupError::description_conflict()); }, K::Internal},
      {"client iq", [] { return DynError(ClientError::iq(IqError::timeout())); }, K::Iq},
      {"client not logged in", [] { return DynError(ClientError::not_logged_in()); }, K::NotLoggedIn},
      {"client not connected", [] { return DynError(ClientError::not_connected()); }, K::Client},
      {"plain iq", [] { return DynError(IqError::timeout()); }, K::Iq},
      {"a text", [] { return zadazi::base::make_error("message ID must not be empty"); }, K::Internal},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(classify_message_op_error(row.make()).kind(), row.kind);
  }
}

TEST(SendErrorClassification, WhatTheClassifiedErrorsKeep) {
  auto group = classify_message_op_error(DynError(GroupError::invalid_request("bad participant")));
  ASSERT_TRUE(group.get<std::string>());
  EXPECT_EQ(*group.get<std::string>(), "bad participant");

  auto conflict = classify_message_op_error(DynError(GroupError::description_conflict()));
  EXPECT_EQ(conflict.message(), GroupError::description_conflict().message());

  auto via_client = classify_message_op_error(DynError(ClientError::iq(IqError::timeout())));
  auto plain = classify_message_op_error(DynError(IqError::timeout()));
  ASSERT_TRUE(via_client.get<IqError>() && plain.get<IqError>());
  EXPECT_EQ(via_client.message(), plain.message());

  auto rejected = classify_message_op_error(DynError(client::PrimaryDeviceRejected{403}));
  ASSERT_TRUE(rejected.get<client::PrimaryDeviceRejected>());
  EXPECT_EQ(rejected.get<client::PrimaryDeviceRejected>()->code, 403);

  auto text = classify_message_op_error(zadazi::base::make_error("message ID must not be empty"));
  EXPECT_EQ(text.message(), "message ID must not be empty");
}

}  // namespace
}  // namespace orvalis::send::error_test
