// The privacy rewrite of the protocol library's log records: a record whose target begins with one of the
// library's names is written with a fixed summary in place of its message, which may carry addresses,
// message ids or key material. The application's own records keep their text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace velmora::app {

inline constexpr std::string_view kProtocolSummary = "protocol diagnostic (private details omitted)";

// True for `orvalis`, `zadazi`, `message_schema` as the first "::" segment, or one that begins with
// "orvalis_" or "zadazi_".
[[nodiscard]] bool is_protocol_target(std::string_view target) noexcept;
[[nodiscard]] std::optional<std::string> describe_protocol_record(const platform::log::Record& record,
                                                                  std::string_view message);

}  // namespace velmora::app
