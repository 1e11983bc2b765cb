#include "zadazi/base/validation_error.h"

#include <fmt/format.h>

#include "zadazi/base/error.h"

namespace zadazi::base {

std::string ValidationError::message() const { return fmt::format("{}: {}", error_class, text); }

std::string ValidationError::debug_string() const {
  std::string out;
  DebugStruct(out, "ValidationError")
      .field("class", quoted(error_class))
      .field("metric", quoted(metric))
      .field("message", quoted(text))
      .finish();
  return out;
}

}  // namespace zadazi::base
