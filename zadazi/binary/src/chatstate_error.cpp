#include "zadazi/binary/chatstate_error.h"

namespace zadazi::binary {

std::string ChatstateStanzaError::message() const {
  switch (kind_) {
    case Kind::UnexpectedTag:
      return "expected <chatstate>, got <" + tag_ + ">";
    case Kind::SelfEcho:
      return "self-echo chatstate (has 'to' but no 'from')";
    case Kind::MissingFrom:
      return "missing required attribute 'from'";
    case Kind::InvalidJid:
      return "invalid JID: " + (jid_error_ ? jid_error_->message() : std::string());
  }
  return {};
}

}  // namespace zadazi::binary
