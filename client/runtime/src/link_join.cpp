#include "orvalis/runtime_impl/link_join.h"

namespace orvalis::runtime_impl {

std::expected<std::string, zadazi::base::DynError> admitted_link_identity(std::optional<std::string_view> waiting_room,
                                                                          std::optional<std::string_view> group_info) {
  if (!waiting_room && !group_info) {
    return std::unexpected(zadazi::base::make_error("<link_join> ack has neither waiting_room nor group_info"));
  }
  if (waiting_room && group_info && *waiting_room != *group_info) {
    return std::unexpected(zadazi::base::make_error("waiting-room and admitted group identities differ"));
  }
  return std::string(waiting_room ? *waiting_room : *group_info);
}

}  // namespace orvalis::runtime_impl
