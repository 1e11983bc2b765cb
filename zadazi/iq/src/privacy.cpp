#include "zadazi/iq/privacy.h"

#include <array>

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

}  // namespace zadazi::iq
