#include "zadazi/send/send_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace zadazi::send {
namespace {

TEST(FanoutError, TextsCountTheDevicesAndKeepTheLastFailure) {
  struct Row {
    std::size_t attempted;
    std::string_view text;
  };
  for (const Row& row : {Row{3, "encryption failed for all 3 recipient device(s)"},
                         Row{1, "encryption failed for all 1 recipient device(s)"}}) {
    const FanoutError e = FanoutError::encryption_failed(row.attempted, base::make_error("no session"));
    EXPECT_EQ(e.message(), row.text);
    ASSERT_TRUE(e.source());
    EXPECT_EQ(e.source().message(), "no session");
    const base::DynError dyn = FanoutError::encryption_failed(row.attempted, base::make_error("no session"));
    EXPECT_EQ(dyn.alternate(), std::string(row.text) + ": no session");
    EXPECT_NE(base::find_in_chain<FanoutError>(dyn.view()), nullptr);
  }
  EXPECT_EQ(FanoutError::encryption_failed(2, base::make_error("bad mac")).debug_string(),
            "EncryptionFailed { attempted: 2, source: external error }");

  const FanoutError unresolved = FanoutError::unresolved();
  EXPECT_EQ(unresolved.message(), "no device resolved for the recipient");
  EXPECT_EQ(unresolved.debug_string(), "Unresolved");
  EXPECT_FALSE(unresolved.source());
}

TEST(RequiredSenderKeyDistributionError, SameTextWhateverItHoldsAndNoNumbersInItsDebugForm) {
  const RequiredSenderKeyDistributionError none{base::make_error("socket closed"), {}};
  const RequiredSenderKeyDistributionError two{base::add_context("sending skdm", base::make_error("timeout")),
                                               {"4915112345678", "4915187654321"}};
  EXPECT_EQ(none.message(), "required sender-key distribution failed");
  EXPECT_EQ(two.message(), "required sender-key distribution failed");
  EXPECT_EQ(none.source().message(), "socket closed");
  EXPECT_EQ(two.source().message(), "sending skdm");
  EXPECT_EQ(none.debug_string(),
            "RequiredSenderKeyDistributionError { source: external error, stale_device_users: [] }");
  const std::string debug = two.debug_string();
  EXPECT_EQ(debug.find("4915112345678"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("4915187654321"), std::string::npos) << debug;
  EXPECT_NE(debug.find("stale_device_users: ["), std::string::npos) << debug;
  EXPECT_NE(debug.find(", "), std::string::npos) << "both users listed: " << debug;
  const base::DynError dyn = RequiredSenderKeyDistributionError{base::make_error("x"), {}};
  EXPECT_EQ(dyn.alternate(), "required sender-key distribution failed: x");
}

TEST(HistoryRetransmissionRefusal, NamesInOrderAndTheTwoTextsEndWithThem) {
  const std::string_view names[] = {
      "NoOptedInSuccessfulRecipients",
      "SenderNotAuthorized",
      "UnsupportedGroup",
      "AccountPropsUnavailable",
      "GroupMetadataUnavailable",
      "GroupPropsUnavailable",
      "InvalidProperties",
      "SharingDisabled",
      "NoEligibleMessages",
  };
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto r = static_cast<HistoryRetransmissionRefusal>(i);
    EXPECT_EQ(debug_string(r), names[i]);
    EXPECT_EQ(retransmission_not_authorized(r).message(),
              "group history retransmission is no longer authorized: " + std::string(names[i]));
    EXPECT_EQ(retransmission_policy_changed(r).message(),
              "history retransmission policy changed: " + std::string(names[i]));
  }
}

}  // namespace
}  // namespace zadazi::send
