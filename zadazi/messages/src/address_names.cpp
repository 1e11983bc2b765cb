#include "zadazi/messages/address_names.h"

#include "zadazi/libsignal/protocol/address.h"

namespace zadazi::messages {

void write_address_name(const binary::Jid& jid, std::string& out) {
  // One algorithm for both destinations: render into an address and copy its text.
  libsignal::core::ProtocolAddress address;
  address.assign_jid(jid);
  out += address.name();
}

}  // namespace zadazi::messages
