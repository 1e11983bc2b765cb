#include "orvalis/client/status_session.h"

#include <zadazi/keys/protocol_address.h>
#include <zadazi/stanza/message_info.h>
#include <zadazi/store/ab_props.h>

namespace orvalis::client {

namespace {

using zadazi::libsignal::core::ProtocolAddress;

bool source_names_status(const std::optional<EnvelopeSource>& source) noexcept {
  return source && source->address.user.view() == "status";
}

ProtocolAddress plain_address(const zadazi::binary::Jid& sender) {
  ProtocolAddress address(0u);
  address.assign_jid(sender);
  return address;
}

}  // namespace

bool is_status_envelope(const zadazi::binary::Jid& chat, const std::optional<EnvelopeSource>& source) noexcept {
  return zadazi::stanza::is_status_broadcast(chat) || (source_names_status(source) && (source->broadcast_marker & 1));
}

ProtocolAddress session_address_for_sender(const zadazi::binary::Jid& chat, const std::optional<EnvelopeSource>& source,
                                           const zadazi::binary::Jid& sender, std::int64_t split_setting) {
  ProtocolAddress address = plain_address(sender);
  if (!is_status_envelope(chat, source)) return address;
  const bool split = split_setting == 3 || ((split_setting == 1 || split_setting == 2) && source_names_status(source));
  if (!split) return address;
  auto status = zadazi::keys::status_address_of(address);
  return status ? std::move(*status) : address;
}

zadazi::runtime::Task<ProtocolAddress> session_address_for_sender(zadazi::store::AbProps& ab_props,
                                                                  zadazi::binary::Jid chat,
                                                                  std::optional<EnvelopeSource> source,
                                                                  zadazi::binary::Jid sender) {
  if (!is_status_envelope(chat, source)) co_return plain_address(sender);
  const std::int64_t split = co_await ab_props.get_int(kStatusSessionSplitCode, 0);
  co_return session_address_for_sender(chat, source, sender, split);
}

}  // namespace orvalis::client
