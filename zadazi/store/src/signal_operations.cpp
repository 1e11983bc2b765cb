#include "zadazi/store/signal_operations.h"

#include <fmt/format.h>

namespace zadazi::store {
namespace {

using libsignal::protocol::SignalProtocolError;

ProtocolOpError from_flush(SignalFlushFailure failure) {
  if (failure.signal) return ProtocolOpError::protocol(std::move(*failure.signal));
  return ProtocolOpError::internal(std::move(failure.message));
}

runtime::Task<ProtocolOpResult<void>> flush(SignalOperationsHost& host) {
  auto flushed = co_await host.flush_signal_cache_coalesced();
  if (!flushed) co_return std::unexpected(from_flush(std::move(flushed.error())));
  co_return ProtocolOpResult<void>();
}

bool matching_namespaces(binary::JidServer source, binary::JidServer destination) noexcept {
  using S = binary::JidServer;
  return (source == S::Pn && destination == S::Lid) || (source == S::Hosted && destination == S::HostedLid);
}

ProtocolOpResult<ParsedSignalMessage> parse(EncType type, const base::Bytes& ciphertext) {
  switch (type) {
    case EncType::PkMsg: {
      // The pre-key message keeps its own copy of the bytes.
      auto m = libsignal::protocol::parse_ciphertext_message(base::Bytes::copy_from(ciphertext.span()));
      if (!m) return std::unexpected(ProtocolOpError::protocol(std::move(m.error())));
      return ParsedSignalMessage(std::move(*m));
    }
    case EncType::Msg: {
      auto m = libsignal::protocol::SignalMessage::from_bytes(ciphertext);
      if (!m) return std::unexpected(ProtocolOpError::protocol(std::move(m.error())));
      return ParsedSignalMessage(std::move(*m));
    }
    case EncType::SkMsg:
      return std::unexpected(ProtocolOpError::unsupported("use decrypt_group_message for sender-key messages"));
    case EncType::MsMsg:
      break;
  }
  return std::unexpected(
      ProtocolOpError::unsupported("msmsg envelopes are not Signal messages; use the bot_message path"));
}

}  // namespace

std::optional<EncType> enc_type_from_text(std::string_view text) noexcept {
  if (text == "pkmsg") return EncType::PkMsg;
  if (text == "msg") return EncType::Msg;
  if (text == "skmsg") return EncType::SkMsg;
  if (text == "msmsg") return EncType::MsMsg;
  return std::nullopt;
}

ProtocolOpError::ProtocolOpError(SignalProtocolError e) : ProtocolOpError(Kind::Protocol, std::move(e)) {}
ProtocolOpError::ProtocolOpError(base::DynError e) : ProtocolOpError(Kind::Internal, std::move(e)) {}
ProtocolOpError ProtocolOpError::internal(std::string message) {
  return ProtocolOpError(base::make_error(std::move(message)));
}

std::string ProtocolOpError::message() const {
  switch (kind_) {
    case Kind::Protocol:
      return std::get<SignalProtocolError>(payload_).message();
    case Kind::Unsupported:
      return fmt::format("unsupported signal operation: {}", std::get<std::string>(payload_));
    case Kind::InvalidInput:
      return fmt::format("invalid signal input: {}", std::get<std::string>(payload_));
    case Kind::Internal:
      return std::get<base::DynError>(payload_).message();
  }
  return {};
}

std::string ProtocolOpError::debug_string() const {
  std::string out;
  switch (kind_) {
    case Kind::Protocol:
      base::append_debug_tuple(out, "Protocol", std::get<SignalProtocolError>(payload_).debug_string());
      break;
    case Kind::Unsupported:
      base::append_debug_tuple(out, "Unsupported", base::quoted(std::get<std::string>(payload_)));
      break;
    case Kind::InvalidInput:
      base::append_debug_tuple(out, "InvalidInput", base::quoted(std::get<std::string>(payload_)));
      break;
    case Kind::Internal:
      base::append_debug_tuple(out, "Internal", base::redacted_error_text(std::get<base::DynError>(payload_)));
      break;
  }
  return out;
}

base::ErrorRef ProtocolOpError::source() const noexcept {
  switch (kind_) {
    case Kind::Protocol:
      return base::ErrorRef::of(std::get<SignalProtocolError>(payload_));
    case Kind::Internal:
      return std::get<base::DynError>(payload_).view();
    case Kind::Unsupported:
    case Kind::InvalidInput:
      break;
  }
  return {};
}

runtime::Task<ProtocolOpResult<base::Bytes>> decrypt_message(SignalOperationsHost& host, binary::Jid sender,
                                                             EncType type, base::Bytes ciphertext) {
  auto plain = co_await decrypt_message_unflushed(host, std::move(sender), type, std::move(ciphertext));
  if (!plain) co_return plain;
  // The advanced ratchet must be durable before the plaintext leaves.
  if (auto flushed = co_await flush(host); !flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return plain;
}

runtime::Task<ProtocolOpResult<base::Bytes>> decrypt_message_unflushed(SignalOperationsHost& host, binary::Jid sender,
                                                                       EncType type, base::Bytes ciphertext) {
  auto message = parse(type, ciphertext);
  if (!message) co_return std::unexpected(std::move(message.error()));
  const binary::Jid address = co_await host.resolve_lid_jid(sender);
  auto plain = co_await host.decrypt_pairwise(address, *message);
  if (!plain) {
    if (!plain.error().is_no_session() || address.server == sender.server) co_return plain;
    auto stats = co_await migrate_pair_to_lid(host, sender, address);
    if (!stats) co_return std::unexpected(std::move(stats.error()));
    if (stats->sessions_migrated == 0) co_return plain;
    plain = co_await host.decrypt_pairwise(address, *message);
    if (!plain) co_return plain;
  }
  co_return plain;
}

runtime::Task<ProtocolOpResult<LidMigrationStats>> migrate_pair_to_lid(SignalOperationsHost& host, binary::Jid source,
                                                                       binary::Jid destination) {
  if (!matching_namespaces(source.server, destination.server)) {
    co_return std::unexpected(ProtocolOpError::invalid_input(
        "source and destination must be matching phone and linked-identifier namespaces"));
  }
  const std::string user(source.user.view());
  LidMigrationStats stats;
  auto has_state = co_await host.user_has_state(user);
  // A failed check runs the move: it finds out for itself what there is.
  if (!has_state || *has_state) {
    auto moved = co_await host.migrate_signal_state_to_lid(source, destination);
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    stats = *moved;
  }
  bool flush_now = true;
  if (stats.sessions_migrated == 0 && stats.identities_migrated == 0 && stats.identities_kept_on_lid == 0) {
    flush_now = co_await host.user_has_unflushed_changes(user);
  }
  if (flush_now) {
    if (auto flushed = co_await flush(host); !flushed) co_return std::unexpected(std::move(flushed.error()));
  }
  co_return stats;
}

runtime::Task<ProtocolOpResult<std::vector<binary::Jid>>> get_signal_devices(SignalOperationsHost& host,
                                                                             std::vector<binary::Jid> users) {
  auto devices = co_await host.get_devices_for_users(std::move(users));
  if (!devices) co_return std::unexpected(ProtocolOpError::internal(std::move(devices.error())));
  co_return std::move(*devices);
}

}  // namespace zadazi::store
