// The lookups every message text goes through: the interface language's table (none for English, whose
// texts are their own keys), with the count-dependent form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/ui/translations.h"

namespace velmora::ui::conversation {

struct Texts {
  const ui::Translations* table = nullptr;

  // The text in the language, or the English text when the table lacks it.
  [[nodiscard]] std::string operator()(std::string_view english) const {
    if (table == nullptr) return std::string(english);
    return table->translate(english, std::nullopt).value_or(std::string(english));
  }
  // The singular exactly for a count of 1 (English), through the table.
  [[nodiscard]] std::string plural(std::uint64_t count, std::string_view one, std::string_view other) const {
    return (*this)(count == 1 ? one : other);
  }
};

}  // namespace velmora::ui::conversation
