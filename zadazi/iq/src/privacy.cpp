#include "zadazi/iq/privacy.h"

#include <array>

#include "zadazi/iq/node_parse_error.h"

namespace zadazi::iq {
namespace {

constexpr std::array<std::string_view, 9> kPrivacyWireNames = {
    "last", "online", "profile", "status", "groupadd", "readreceipts", "calladd", "messages", "defense"};

}  // namespace

PrivacyCategory privacy_category_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kPrivacyWireNames.size(); ++i) {
    if (kPrivacyWireNames[i] == text) return static_cast<PrivacyCategoryName>(i);
  }
  return std::string(text);
}

std::string_view privacy_category_wire_name(PrivacyCategoryName name) noexcept {
  return kPrivacyWireNames[static_cast<std::size_t>(name)];
}

const PrivacySetting* find_privacy_setting(std::span<const PrivacySetting> settings,
                                           const PrivacyCategory& category) noexcept {
  for (const auto& s : settings) {
    if (s.category == category) return &s;
  }
  return nullptr;
}

std::expected<std::vector<PrivacySetting>, PrivacyParseError> parse_privacy_settings(const binary::Node& reply) {
  const binary::Node* privacy = reply.child_by_tag("privacy");
  if (privacy == nullptr) return std::unexpected(PrivacyParseError{NodeParseError::missing_child("privacy").message()});
  std::vector<PrivacySetting> out;
  if (const auto* children = privacy->children()) {
    for (const binary::Node& c : *children) {
      if (c.tag.view() != "category") continue;
      const auto* name = c.attr("name");
      if (name == nullptr) return std::unexpected(PrivacyParseError{"missing name in category"});
      const auto* value = c.attr("value");
      if (value == nullptr) return std::unexpected(PrivacyParseError{"missing value in category"});
      out.push_back({std::string(value->as_str().view()), privacy_category_from_wire(name->as_str().view())});
    }
  }
  return out;
}

}  // namespace zadazi::iq
