// IqErrorKind: how the server refused a request, as the pair-code flow reports it.
#pragma once

#include <cstdint>
#include <string>

namespace orvalis::client {

// How the server refused a request, for the pair-code flow. It has no message: logs write its debug form.
struct IqErrorKind {
  enum class Code : std::uint8_t {
    BadRequest,
    Forbidden,
    RateOverlimit,
    FeatureNotAvailable,
    InternalServerError,
    Unknown
  };
  Code code = Code::Unknown;
  std::uint32_t unknown_code = 0;  // Unknown only: the server's code

  // BadRequest, ..., Unknown(401)
  std::string debug_string() const;
  friend bool operator==(const IqErrorKind&, const IqErrorKind&) = default;
};

}  // namespace orvalis::client
