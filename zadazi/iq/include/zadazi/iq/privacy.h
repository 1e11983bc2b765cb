// The privacy settings as the privacy reply names them: nine named categories or any other text as
// received, and the look-up of one category's setting.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zadazi/binary/node.h"

namespace zadazi::iq {

enum class PrivacyCategoryName { Last, Online, Profile, Status, GroupAdd, ReadReceipts, CallAdd, Messages, Defense };

// One of the named categories, or any other text as received.
using PrivacyCategory = std::variant<PrivacyCategoryName, std::string>;

[[nodiscard]] PrivacyCategory privacy_category_from_wire(std::string_view text);
[[nodiscard]] std::string_view privacy_category_wire_name(PrivacyCategoryName name) noexcept;

struct PrivacySetting {
  std::string value;
  PrivacyCategory category;
};

[[nodiscard]] const PrivacySetting* find_privacy_setting(std::span<const PrivacySetting> settings,
                                                         const PrivacyCategory& category) noexcept;

struct PrivacyParseError {
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
  friend bool operator==(const PrivacyParseError&, const PrivacyParseError&) = default;
};

// The reply to the privacy request: its <privacy> child's categories in order; unknown words are kept as
// text. A category without name or value fails the whole reply.
[[nodiscard]] std::expected<std::vector<PrivacySetting>, PrivacyParseError> parse_privacy_settings(
    const binary::Node& reply);

}  // namespace zadazi::iq
