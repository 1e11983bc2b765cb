#include <gtest/gtest.h>

#include "orvalis/transport/transport.h"

namespace orvalis::transport {
namespace {

TEST(DisconnectReasonTest, DisplayAndDebugForms) {
  using K = DisconnectReason::Kind;
  struct Case {
    DisconnectReason reason;
    const char* display;
    const char* debug;
  } cases[] = {
      {DisconnectReason::server_close(std::nullopt, ""), "server close frame (no code)",
       "ServerClose { code: None, reason: \"\" }"},
      {DisconnectReason::server_close(std::nullopt, "bye"), "server close frame (bye)",
       "ServerClose { code: None, reason: \"bye\" }"},
      {DisconnectReason::server_close(1000, ""), "server close frame (code 1000)",
       "ServerClose { code: Some(1000), reason: \"\" }"},
      {DisconnectReason::server_close(4000, "replaced"), "server close frame (code 4000: replaced)",
       "ServerClose { code: Some(4000), reason: \"replaced\" }"},
      {DisconnectReason::stream_ended(), "stream ended (EOF)", "StreamEnded"},
      {DisconnectReason::read_error("boom"), "read error: boom", "ReadError(\"boom\")"},
      {DisconnectReason{K::PrimaryAppStateInitializationFailed, {}, {}}, "primary app-state initialization failed",
       "PrimaryAppStateInitializationFailed"},
      {DisconnectReason{}, "unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.display(), c.display);
    EXPECT_EQ(c.reason.debug(), c.debug);
  }
}

}  // namespace
}  // namespace orvalis::transport
