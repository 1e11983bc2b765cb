#include "orvalis/handlers/presence_error.h"

namespace orvalis::handlers {

namespace base = zadazi::base;

std::string PresenceError::message() const {
  switch (kind_) {
    case Kind::PushNameEmpty:
      return "cannot send presence without a push name set";
    case Kind::Client:
      return std::get<client::ClientError>(payload_).message();
    case Kind::Other:
      return std::get<base::DynError>(payload_).message();
  }
  return {};
}

std::string PresenceError::debug_string() const {
  std::string out;
  switch (kind_) {
    case Kind::PushNameEmpty:
      return "PushNameEmpty";
    case Kind::Client:
      base::append_debug_tuple(out, "Client", std::get<client::ClientError>(payload_).debug_string());
      break;
    case Kind::Other:
      base::append_debug_tuple(out, "Other", std::get<base::DynError>(payload_).view().debug_string());
      break;
  }
  return out;
}

base::ErrorRef PresenceError::source() const noexcept {
  switch (kind_) {
    case Kind::Client:
      return std::get<client::ClientError>(payload_).source();
    case Kind::Other:
      return std::get<base::DynError>(payload_).view().source();
    case Kind::PushNameEmpty:
      break;
  }
  return {};
}

}  // namespace orvalis::handlers
