// ContactError: why a contact lookup that the worker started failed. The IQ and username variants are
// transparent: they show the wrapped error's message and hand on its source.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "orvalis/core/client_error.h"
#include "zadazi/iq/usync_errors.h"

namespace velmora::backend {

class ContactError {
 public:
  enum class Kind : std::uint8_t { Iq, UnsupportedJid, Username };

  static ContactError iq(orvalis::client::IqError e) { return ContactError(Kind::Iq, std::move(e)); }
  // "unsupported contact JID: {}" with the address as given.
  static ContactError unsupported_jid(std::string jid) { return ContactError(Kind::UnsupportedJid, std::move(jid)); }
  static ContactError username(zadazi::iq::UsernameQueryError e) { return ContactError(Kind::Username, std::move(e)); }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  template <class P>
  ContactError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}
  Kind kind_;
  std::variant<orvalis::client::IqError, std::string, zadazi::iq::UsernameQueryError> payload_;
};

}  // namespace velmora::backend
