// ValidationError: a check that failed, named by its class; the measured quantity shows only in the
// debug form.
#pragma once

#include <string>
#include <string_view>

namespace zadazi::base {

struct ValidationError {
  std::string_view error_class;  // a static text
  std::string metric;
  std::string text;

  // "{class}: {message}"
  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

}  // namespace zadazi::base
