#include "velmora/backend/contact_error.h"

namespace velmora::backend {

namespace base = zadazi::base;

std::string ContactError::message() const {
  switch (kind_) {
    case Kind::Iq:
      return std::get<orvalis::client::IqError>(payload_).message();
    case Kind::UnsupportedJid:
      return "unsupported contact JID: " + std::get<std::string>(payload_);
    case Kind::Username:
      return std::get<zadazi::iq::UsernameQueryError>(payload_).message();
  }
  return {};
}

std::string ContactError::debug_string() const {
  std::string out;
  switch (kind_) {
    case Kind::Iq:
      base::append_debug_tuple(out, "Iq", std::get<orvalis::client::IqError>(payload_).debug_string());
      break;
    case Kind::UnsupportedJid:
      base::append_debug_tuple(out, "UnsupportedJid", base::quoted(std::get<std::string>(payload_)));
      break;
    case Kind::Username:
      base::append_debug_tuple(out, "Username", std::get<zadazi::iq::UsernameQueryError>(payload_).debug_string());
      break;
  }
  return out;
}

base::ErrorRef ContactError::source() const noexcept {
  switch (kind_) {
    case Kind::Iq:
      return std::get<orvalis::client::IqError>(payload_).source();
    case Kind::Username:
      return std::get<zadazi::iq::UsernameQueryError>(payload_).source();
    case Kind::UnsupportedJid:
      break;
  }
  return {};
}

}  // namespace velmora::backend
