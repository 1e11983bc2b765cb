// The interface language's table, as every window library reads it; the tables themselves are chosen by the
// screens (`translations` in pieces.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::ui {

// One language's table: the translation of an English text, in a context or without one, or none when
// the table lacks it.
class Translations {
 public:
  virtual ~Translations() = default;
  [[nodiscard]] virtual std::optional<std::string> translate(std::string_view english,
                                                             std::optional<std::string_view> context) const = 0;
};

}  // namespace velmora::ui
