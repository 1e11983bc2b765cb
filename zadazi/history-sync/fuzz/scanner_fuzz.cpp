// Walks a history-sync blob every way its callers do; no input may fail hard. The first byte chooses the
// form of the rest: 0 a zlib stream as it stands, anything else plain protobuf bytes that are compressed
// here first, so the walker itself is reached, and also scanned as one stored history message and as
// the mapping and push-name records.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "message_schema/history_sync.schema.h"
#include "zadazi/history_sync/mapping_scan.h"
#include "zadazi/history_sync/scanner.h"
#include "zadazi/history_sync/secret_scan.h"

namespace {

using zadazi::history_sync::HistorySyncScanner;

void walk(std::span<const std::uint8_t> blob) {
  {
    HistorySyncScanner fields(blob);
    for (int i = 0; i < 100000; ++i) {
      auto f = fields.next_field();
      if (!f || !*f) break;
    }
  }
  HistorySyncScanner conversations(blob);
  for (int i = 0; i < 100000; ++i) {
    auto c = conversations.next_conversation();
    if (!c || !*c) break;
  }
  (void)std::move(conversations).remainder();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] == 0) {
    walk(rest);
    return 0;
  }
  // The plain bytes are also read as one stored history message and as the mapping and push-name records.
  (void)zadazi::history_sync::extract_history_secret_candidate(rest);
  (void)zadazi::history_sync::scan_lid_pn_record(rest);
  (void)zadazi::history_sync::find_own_push_name(rest, "491");
  uLongf length = compressBound(static_cast<uLong>(rest.size()));
  std::vector<std::uint8_t> blob(length);
  if (compress(blob.data(), &length, rest.data(), static_cast<uLong>(rest.size())) != Z_OK) return 0;
  blob.resize(length);
  walk(blob);
  return 0;
}
