#include "zadazi/store/address_map.h"

#include "zadazi/binary/jid.h"
#include "zadazi/store/change_journal.h"

namespace zadazi::store {

std::optional<std::string_view> strip_status_suffix(std::string_view text) {
  constexpr std::string_view kSuffix = "_status";
  if (text.size() <= 6 || !text.ends_with(kSuffix)) return std::nullopt;
  const std::string_view before = text.substr(0, text.size() - kSuffix.size());
  const auto jid = binary::parse_jid(before);
  if (!jid || (jid->server != binary::JidServer::Pn && jid->server != binary::JidServer::Lid)) return std::nullopt;
  return before;
}

std::string_view address_user(std::string_view name) noexcept {
  if (const auto stripped = strip_status_suffix(name)) name = *stripped;
  const std::size_t cut = name.find_first_of(":@");
  return cut == std::string_view::npos ? name : name.substr(0, cut);
}

std::uint64_t user_hash(std::string_view user) noexcept { return hash_with_global_state(user); }

}  // namespace zadazi::store
