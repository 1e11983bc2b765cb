#include "velmora/backend/failures.h"

#include <gtest/gtest.h>

#include "zadazi/base/io_error.h"

namespace velmora::backend {
namespace {

using zadazi::base::DynError;
using zadazi::base::ErrorRef;
using zadazi::base::IoError;
using zadazi::base::IoErrorKind;

struct Failure {
  std::string text;
  std::string message() const { return text; }
};

TEST(BackendFailuresTest, FormattedTextsCarryTheMessageAndDropTheError) {
  struct Case {
    DynError (*make)(ErrorRef);
    std::string cause, text;
  } cases[] = {
      {client_start_failed, "missing async runtime", "Could not start WhatsApp: missing async runtime"},
      {read_receipt_failed, "client is not connected", "Failed to send read receipt: client is not connected"},
      {played_receipt_failed, "client is not logged in", "Failed to send played receipt: client is not logged in"},
      {call_peer_not_an_address, "invalid JID", "not a WhatsApp JID: invalid JID"},
      {call_rejection_refused, "call not found", "WhatsApp refused the rejection: call not found"},
      {camera_thread_failed, "task panicked", "the camera thread failed: task panicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Failure cause{c.cause};
    DynError e = c.make(ErrorRef::of(cause));
    EXPECT_EQ(e.alternate(), c.text);
    EXPECT_FALSE(e.view().source());
  }
}

TEST(BackendFailuresTest, ContextsKeepTheirCause) {
  struct Case {
    DynError (*make)(DynError);
    std::string_view text;
  } cases[] = {
      {device_store_open_failed, "Could not open the device store"},
      {device_store_compat_failed, "Device store compatibility task failed"},
      {camera_thread_not_started, "camera thread could not be started"},
      {update_checksum_text_invalid, "Invalid update checksum text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DynError e = c.make(IoError(IoErrorKind::ResourceBusy));
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.alternate(), std::string(c.text) + ": " + IoError(IoErrorKind::ResourceBusy).message());
    ASSERT_NE(zadazi::base::find_in_chain<IoError>(e), nullptr);
  }
}

TEST(BackendFailures, AlternateFormLinesWriteTheWholeChain) {
  const DynError failure = zadazi::base::add_context("fetching the release list", IoError(IoErrorKind::TimedOut));
  const std::string chain = "fetching the release list: " + IoError(IoErrorKind::TimedOut).message();
  EXPECT_EQ(release_check_failed_line(failure), "could not check for a newer release: " + chain);
  EXPECT_EQ(archive_key_delete_failed_line(failure), "could not delete a removed account's archive key: " + chain);
}

}  // namespace
}  // namespace velmora::backend
