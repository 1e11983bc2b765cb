#include "zadazi/store/typed_cache.h"

#include <platform/utf8/utf8.h>

#include "platform/log/log.h"

namespace zadazi::store::typed_cache_internal {
namespace {

constexpr std::string_view kTarget = "zadazi::store::cache_store";

// Key texts are user parts or addresses, which can be phone numbers.
std::string shown(std::string_view key) {
  std::string out;
  binary::append_redacted_address_text(out, key);
  return out;
}

}  // namespace

void log_store_error(std::string_view ns, std::string_view operation, std::string_view key, std::string_view error) {
  platform::log::warn(kTarget, "TypedCache[{}]: {}({}) error: {}", ns, operation, shown(key), error);
}

void log_decode_error(std::string_view ns, std::string_view key, std::string_view error) {
  platform::log::warn(kTarget, "TypedCache[{}]: deserialise failed for {}: {}", ns, shown(key), error);
}

void log_encode_error(std::string_view ns, std::string_view key, std::string_view error) {
  platform::log::warn(kTarget, "TypedCache[{}]: serialise failed for {}: {}", ns, shown(key), error);
}

std::optional<std::string> encoded_fault(std::string_view encoded) {
  if (platform::utf8::is_valid(encoded)) return std::nullopt;
  return std::string("a text of the record is not valid UTF-8");
}

}  // namespace zadazi::store::typed_cache_internal
