// The two Signal operations the client offers to components outside the message pipeline (the call code):
// decrypting one pairwise envelope from a sender, with the move of Signal state from the sender's
// phone-number address to its LID address when the session is found only there, and listing the devices of
// a set of users. A decrypt hands out its plaintext only after the advanced state was flushed.
//
// The client's own steps (LID resolution, the pairwise decrypt, the state move, the coalesced flush, the
// device lookup) are reached through `SignalOperationsHost`, which the client implements.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zadazi/base/bytes.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/libsignal/protocol/error.h"
#include "zadazi/libsignal/protocol/messages.h"
#include "zadazi/runtime/runtime.h"
#include "zadazi/store/lid_migration.h"

namespace zadazi::store {

// Named by the wire texts of the envelope's type attribute.
enum class EncType : std::uint8_t { PkMsg = 0, Msg = 1, SkMsg = 2, MsMsg = 3 };
[[nodiscard]] std::optional<EncType> enc_type_from_text(std::string_view text) noexcept;

// The failure of a Signal operation that the client was asked to run.
class ProtocolOpError {
 public:
  enum class Kind : std::uint8_t { Protocol, Unsupported, InvalidInput, Internal };

  ProtocolOpError(libsignal::protocol::SignalProtocolError e);  // NOLINT: the error model's conversion
  ProtocolOpError(base::DynError e);                            // NOLINT: the error model's conversion
  static ProtocolOpError protocol(libsignal::protocol::SignalProtocolError e) { return ProtocolOpError(std::move(e)); }
  static ProtocolOpError unsupported(std::string text) { return ProtocolOpError(Kind::Unsupported, std::move(text)); }
  static ProtocolOpError invalid_input(std::string text) {
    return ProtocolOpError(Kind::InvalidInput, std::move(text));
  }
  // Any other failure, by its (already composed) message.
  static ProtocolOpError internal(std::string message);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // Set for `Protocol`.
  [[nodiscard]] const libsignal::protocol::SignalProtocolError* signal() const noexcept {
    return std::get_if<libsignal::protocol::SignalProtocolError>(&payload_);
  }
  [[nodiscard]] bool is_no_session() const noexcept {
    const auto* e = signal();
    return e != nullptr && e->kind() == libsignal::protocol::SignalProtocolError::Kind::NoSession;
  }
  // The Signal error's message; "unsupported signal operation: {}"; "invalid signal input: {}"; the DynError's.
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug_string() const;
  [[nodiscard]] base::ErrorRef source() const noexcept;

 private:
  template <class P>
  ProtocolOpError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}

  Kind kind_;
  std::variant<libsignal::protocol::SignalProtocolError, std::string, base::DynError> payload_;
};

template <typename T>
using ProtocolOpResult = std::expected<T, ProtocolOpError>;

using ParsedSignalMessage = std::variant<libsignal::protocol::PreKeySignalMessage, libsignal::protocol::SignalMessage>;

// A failed Signal flush: the engine's error when the flush failed inside the engine, else only its message.
struct SignalFlushFailure {
  std::optional<libsignal::protocol::SignalProtocolError> signal;
  std::string message;
};

class SignalOperationsHost {
 public:
  virtual ~SignalOperationsHost() = default;
  // The sender's LID address when the LID-PN cache maps it, else the sender unchanged.
  [[nodiscard]] virtual runtime::Task<binary::Jid> resolve_lid_jid(binary::Jid sender) = 0;
  // The pairwise decrypt with session checkout and commit.
  [[nodiscard]] virtual runtime::Task<ProtocolOpResult<base::Bytes>> decrypt_pairwise(
      binary::Jid address, const ParsedSignalMessage& message) = 0;
  // Whether the user has any session or identity, in the cache or the store; the store's failure as text.
  [[nodiscard]] virtual runtime::Task<std::expected<bool, std::string>> user_has_state(std::string user) = 0;
  // The move of the user's Signal state, without discovery.
  [[nodiscard]] virtual runtime::Task<ProtocolOpResult<LidMigrationStats>> migrate_signal_state_to_lid(
      binary::Jid source, binary::Jid destination) = 0;
  [[nodiscard]] virtual runtime::Task<bool> user_has_unflushed_changes(std::string user) = 0;
  // Flushes the Signal cache, or joins the flush already running.
  [[nodiscard]] virtual runtime::Task<std::expected<void, SignalFlushFailure>> flush_signal_cache_coalesced() = 0;
  [[nodiscard]] virtual runtime::Task<std::expected<std::vector<binary::Jid>, std::string>> get_devices_for_users(
      std::vector<binary::Jid> users) = 0;
};

[[nodiscard]] runtime::Task<ProtocolOpResult<base::Bytes>> decrypt_message(SignalOperationsHost& host,
                                                                           binary::Jid sender, EncType type,
                                                                           base::Bytes ciphertext);
// The same without the closing flush: for a caller that makes the plaintext durable before the ratchet step.
[[nodiscard]] runtime::Task<ProtocolOpResult<base::Bytes>> decrypt_message_unflushed(SignalOperationsHost& host,
                                                                                     binary::Jid sender, EncType type,
                                                                                     base::Bytes ciphertext);
[[nodiscard]] runtime::Task<ProtocolOpResult<LidMigrationStats>> migrate_pair_to_lid(SignalOperationsHost& host,
                                                                                     binary::Jid source,
                                                                                     binary::Jid destination);
[[nodiscard]] runtime::Task<ProtocolOpResult<std::vector<binary::Jid>>> get_signal_devices(
    SignalOperationsHost& host, std::vector<binary::Jid> users);

}  // namespace zadazi::store
