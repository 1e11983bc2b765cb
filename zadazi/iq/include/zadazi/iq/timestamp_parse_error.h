// TimestampParseError: a timestamp attribute that is not a decimal integer. Its message quotes the text
// and names the parse failure; the parse failure is also its cause, so a chain walk reaches it.
#pragma once

#include <string>

#include "zadazi/base/error.h"
#include "zadazi/binary/jid.h"

namespace zadazi::iq {

struct TimestampParseError {
  std::string value;
  binary::IntErrorKind source = binary::IntErrorKind::InvalidDigit;

  // "invalid timestamp '12a': invalid digit found in string"
  [[nodiscard]] std::string message() const;
  // TimestampParseError { value: "12a", source: ParseIntError { kind: InvalidDigit } }
  [[nodiscard]] std::string debug_string() const;
};
// The field is named `source`, so the cause is reached through the free form of the error interface.
[[nodiscard]] base::ErrorRef error_source(const TimestampParseError& e) noexcept;

}  // namespace zadazi::iq
