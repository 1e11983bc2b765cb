// MexFatalError: the GraphQL error that the core's reader of MEX replies fails with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zadazi::iq {

struct MexFatalError {
  std::string_view query;  // the operation's name, a static text
  std::int32_t code = 0;
  std::string message_text;

  // "MEX fatal error (query={}, code={}): {}"
  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const MexFatalError&, const MexFatalError&) = default;
};

}  // namespace zadazi::iq
