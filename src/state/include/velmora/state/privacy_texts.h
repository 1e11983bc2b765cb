// The names of the account's privacy settings and the two sentences of a failed block change. The English
// text is the key of every language's table; until the tables exist, every language gets it.
#pragma once

#include <cstdint>
#include <string_view>

#include "velmora/settings/enums.h"

namespace velmora::state {

enum class PrivacyCategory : std::uint8_t { LastSeen, Online, ProfilePhoto, About, Groups, ReadReceipts, Calls };

[[nodiscard]] std::string_view privacy_category_label(PrivacyCategory category, settings::Language language);
// `tried`: the change was sent and failed; otherwise the account was not connected.
[[nodiscard]] std::string_view block_change_error_text(bool tried, settings::Language language);

}  // namespace velmora::state
