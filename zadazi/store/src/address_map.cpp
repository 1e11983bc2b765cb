#include "zadazi/store/address_map.h"

namespace zadazi::store {

std::string_view address_user(std::string_view name) noexcept {
  if (name.ends_with("_status")) name.remove_suffix(7);
  const std::size_t cut = name.find_first_of(":@");
  return cut == std::string_view::npos ? name : name.substr(0, cut);
}

std::uint64_t user_hash(std::string_view user) noexcept {
  static const crypto::SipKey key = crypto::random_sip_key();
  return crypto::siphash13_text(key, user);
}

}  // namespace zadazi::store
