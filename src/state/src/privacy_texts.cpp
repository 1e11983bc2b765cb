#include "velmora/state/privacy_texts.h"

#include <array>

namespace velmora::state {

std::string_view privacy_category_label(PrivacyCategory category, settings::Language) {
  static constexpr std::array<std::string_view, 7> kLabels = {"Last seen", "Online",        "Profile photo", "About",
                                                              "Groups",    "Read receipts", "Calls"};
  return kLabels[static_cast<std::size_t>(category)];
}

std::string_view block_change_error_text(bool tried, settings::Language) {
  return tried ? "Could not change this contact's block. Try again, or use WhatsApp on your phone."
               : "Connect to WhatsApp to block or unblock contacts.";
}

}  // namespace velmora::state
