#include "velmora/app/diagnostics.h"

namespace velmora::app {

bool is_protocol_target(std::string_view target) noexcept {
  const std::string_view first = target.substr(0, target.find("::"));
  return first == "orvalis" || first == "zadazi" || first == "message_schema" || first.starts_with("orvalis_") ||
         first.starts_with("zadazi_");
}

std::optional<std::string> describe_protocol_record(const platform::log::Record& record, std::string_view) {
  if (!is_protocol_target(record.target)) return std::nullopt;
  return std::string(kProtocolSummary);
}

}  // namespace velmora::app
