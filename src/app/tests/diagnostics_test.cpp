#include "velmora/app/diagnostics.h"

#include <gtest/gtest.h>

namespace velmora::app {
namespace {

TEST(Diagnostics, ProtocolRecordsGetTheirFixedSummaries) {
  struct Case {
    std::string_view message, summary;
  };
  const Case cases[] = {
      {"pair failed: signature-mismatch for 49151...", "pairing signature verification failed"},
      {"iq error rate-overlimit", "WhatsApp rate limit reached"},
      {"Failed to fetch latest WhatsApp version: request returned status 503",
       "could not fetch the RovivAdi Ruz version (HTTP status 503)"},
      {"Failed to fetch latest WhatsApp version: request returned status 5034",
       "could not fetch the RovivAdi Ruz version (request failed)"},
      {"Failed to fetch latest WhatsApp version: request returned status 099",
       "could not fetch the RovivAdi Ruz version (request failed)"},
      {"failed to resolve app version: host not found", "could not fetch the RovivAdi Ruz version (host not found)"},
      {"failed to resolve app version: openssl: handshake", "could not fetch the RovivAdi Ruz version (TLS failure)"},
      {"Version fetch timed out", "timed out fetching the RovivAdi Ruz version"},
      {"TRANSPORT ERROR: TLS to web.whatsapp.com: CERTIFICATE expired",
       "TLS connection to WhatsApp failed (certificate rejected)"},
      {"transport error: websocket connect got status code 403",
       "WebSocket connect to WhatsApp failed (HTTP status 403)"},
      {"failed to open transport: could not resolve host", "could not resolve WhatsApp's address"},
      {"failed to open transport: via proxy 10.0.0.1", "could not connect through the proxy"},
      {"Transport connect timed out after 20s", "timed out connecting to WhatsApp"},
      {"Snapshot regular_low v12 carries no MAC; refusing it rather than accepting unverified records",
       "app-state regular_low snapshot MAC missing"},
      {"Snapshot regular v3 MAC mismatch over 4 records", "app-state regular snapshot MAC mismatch"},
      {"Asking the primary device to send back RegularHigh: now", "app-state regular_high recovery request attempted"},
      {"Not asking the primary to rebuild CriticalBlock: the block list is not recovered this way",
       "app-state critical_block peer recovery unsupported"},
      {"Resume armed: total=7, requesting first batch of 3", "offline resume armed: 7 item(s), first batch of 3"},
      {"Resume armed: total=7, requesting first batch of 3 now", "protocol diagnostic (private details omitted)"},
      {"Offline resume interrupted at 4 of 9 item(s); reconnecting", "offline resume interrupted at 4 of 9 item(s)"},
      {"Offline sync timed out after 30s (processed 5 of 8 items)", "offline sync timed out (processed 5 of 8 items)"},
      {"Failed to enqueue message for processing: sending into a full channel",
       "could not queue a message (lane full)"},
      {"Failed to enqueue message for processing: other", "could not queue a message"},
      {"Message-processing permit not acquired after 12s (drain_active=true) x",
       "message-processing permit still waiting after 12 s (drain active: true)"},
      {"Transport disconnected: stream ended by peer", "transport disconnected (stream ended); reconnecting"},
      {"Transport disconnected: reset", "transport disconnected (unknown); reconnecting"},
      {"Message processing took 3.5s (MAX_MESSAGE_DELAY is 2s)", "message processing took 3.5 s"},
      {"Message processing took 3.55s (MAX_MESSAGE_DELAY is 2s)", "protocol diagnostic (private details omitted)"},
      {"Drain finisher still running after 5s", "drain finisher still running after the offline sync timeout"},
      {"sent message to 491512345678@s.whatsapp.net", "protocol diagnostic (private details omitted)"},
      {"", "protocol diagnostic (private details omitted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize(c.message), c.summary) << c.message;
}

TEST(Diagnostics, OnlyTheProtocolLibrarysTargetsAreRewritten) {
  struct Case {
    std::string_view target;
    bool rewritten;
  };
  const Case cases[] = {{"zadazi_binary", true},     {"zadazi::store", true},  {"orvalis", true},
                        {"orvalis_client::x", true}, {"message_schema", true}, {"zadazix", false},
                        {"velmora::app", false},     {"Client", false},        {"message_schema_x", false}};
  for (const auto& c : cases) {
    platform::log::Record r;
    r.target = c.target;
    EXPECT_EQ(describe_protocol_record(r, "491512345678").has_value(), c.rewritten) << c.target;
  }
  EXPECT_EQ(leading_number("18446744073709551615x")->first, UINT64_MAX);
  EXPECT_FALSE(leading_number("18446744073709551616"));
  EXPECT_FALSE(leading_number("x1"));
}

}  // namespace
}  // namespace velmora::app
