#include "zadazi/iq/mex_error.h"

#include <fmt/format.h>

#include "zadazi/base/error.h"

namespace zadazi::iq {

std::string MexFatalError::message() const {
  return fmt::format("MEX fatal error (query={}, code={}): {}", query, code, message_text);
}

std::string MexFatalError::debug_string() const {
  std::string out;
  base::DebugStruct(out, "MexFatalError")
      .field("query", base::quoted(query))
      .field("code", fmt::format("{}", code))
      .field("message", base::quoted(message_text))
      .finish();
  return out;
}

}  // namespace zadazi::iq
