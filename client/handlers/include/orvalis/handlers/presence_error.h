// PresenceError: why the own presence could not be sent. The client and other variants are transparent:
// they show the wrapped error's message and hand on its source.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "orvalis/core/client_error.h"
#include "zadazi/base/dyn_error.h"

namespace orvalis::handlers {

class PresenceError {
 public:
  enum class Kind : std::uint8_t { PushNameEmpty, Client, Other };

  // "cannot send presence without a push name set"
  static PresenceError push_name_empty() { return PresenceError(Kind::PushNameEmpty, std::monostate{}); }
  static PresenceError client(client::ClientError e) { return PresenceError(Kind::Client, std::move(e)); }
  static PresenceError other(zadazi::base::DynError e) { return PresenceError(Kind::Other, std::move(e)); }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  template <class P>
  PresenceError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}
  Kind kind_;
  std::variant<std::monostate, client::ClientError, zadazi::base::DynError> payload_;
};

}  // namespace orvalis::handlers
