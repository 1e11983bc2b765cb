#include "zadazi/iq/timestamp_parse_error.h"

#include <fmt/format.h>

namespace zadazi::iq {

std::string TimestampParseError::message() const {
  return fmt::format("invalid timestamp '{}': {}", value, binary::int_error_message(source));
}

std::string TimestampParseError::debug_string() const {
  std::string out;
  base::DebugStruct(out, "TimestampParseError")
      .field("value", base::quoted(value))
      .field("source", binary::debug_string(source))
      .finish();
  return out;
}

base::ErrorRef error_source(const TimestampParseError& e) noexcept { return base::ErrorRef::of(e.source); }

}  // namespace zadazi::iq
