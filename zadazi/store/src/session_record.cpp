#include "zadazi/store/session_record.h"

namespace zadazi::store {

std::expected<SessionRecord, std::string> decode_plain_session_row(std::span<const std::uint8_t> row,
                                                                   const InstanceId& /*instance*/) {
  if (row.empty()) return std::unexpected(std::string("empty session row"));
  return SessionRecord{{row.begin(), row.end()}, false};
}

}  // namespace zadazi::store
