// The privacy rewrite of the protocol library's log records: a record whose target begins with one of the
// library's names is written with a short, fixed summary in place of its message, which may carry phone
// numbers, addresses, keys or message details. Known connection, version-fetch, app-state and queue events
// get a summary of their own; everything else the default one. The application's own records keep their text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/log/log.h"

namespace velmora::app {

inline constexpr std::string_view kProtocolSummary = "protocol diagnostic (private details omitted)";

// True for `orvalis`, `zadazi`, `message_schema` as the first "::" segment, or one that begins with
// "orvalis_" or "zadazi_".
[[nodiscard]] bool is_protocol_target(std::string_view target) noexcept;
// The summary of a protocol record's message; never empty.
[[nodiscard]] std::string summarize(std::string_view message);
// The three-digit status 100..599 right after the first `marker`, not followed by a letter or digit.
[[nodiscard]] std::optional<unsigned> status_code_after(std::string_view text, std::string_view marker);
// The leading decimal number and the rest, or none (no digit, or more than 64 bits).
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::string_view>> leading_number(std::string_view text);

// The logger's hook: the summary for a protocol record, none for every other record.
[[nodiscard]] std::optional<std::string> describe_protocol_record(const platform::log::Record& record,
                                                                  std::string_view message);

}  // namespace velmora::app
