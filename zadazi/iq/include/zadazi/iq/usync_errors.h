// Failures of user-sync queries before they are sent: UsyncQueryError (a query that fails validation)
// and UsernameQueryError (a lookup by username). The index is the user entry's position in the query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zadazi/base/error.h"
#include "zadazi/iq/usync_protocol.h"

namespace zadazi::iq {

class UsyncQueryError {
 public:
  enum class Kind : std::uint8_t {
    NoProtocols,
    NoUsers,
    DuplicateProtocol,
    EmptyFeatureList,
    UserWithoutIdentity,
    InvalidUserJid,
    NonPnJid,
    EmptyPhoneNumber,
    InvalidPhoneNumber,
    EmptyUsername,
    PinWithoutUsername,
    NonLidKnownLid,
    EmptyDeviceHash,
    ConflictingContactInputs,
    ContactInputWithoutProtocol,
    DeviceSyncWithoutProtocol,
    TrustedContactTokenWithoutStatus,
    PersonaIdWithoutBot,
    UnusedKnownLid,
    EmptySid,
  };

  // NoProtocols, NoUsers, EmptyFeatureList, EmptySid.
  constexpr UsyncQueryError(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit for the kinds without fields
  static constexpr UsyncQueryError duplicate_protocol(UsyncProtocolKind protocol) noexcept {
    UsyncQueryError e(Kind::DuplicateProtocol);
    e.protocol_ = protocol;
    return e;
  }
  // The kinds that name a user entry.
  static UsyncQueryError at_user(Kind kind, std::size_t index) {
    UsyncQueryError e(kind);
    e.index_ = index;
    return e;
  }
  static UsyncQueryError invalid_user_jid(std::size_t index, std::string reason) {
    UsyncQueryError e(Kind::InvalidUserJid);
    e.index_ = index;
    e.text_ = std::move(reason);
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  std::size_t index() const noexcept { return index_; }
  UsyncProtocolKind protocol() const noexcept { return protocol_; }
  const std::string& text() const noexcept { return text_; }

  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const UsyncQueryError&, const UsyncQueryError&) = default;

 private:
  Kind kind_;
  std::size_t index_ = 0;
  UsyncProtocolKind protocol_ = UsyncProtocolKind::Feature;
  std::string text_;
};

std::string_view kind_name(UsyncQueryError::Kind kind) noexcept;

inline constexpr std::size_t kMinUsernameLength = 3;
inline constexpr std::size_t kMaxUsernameLength = 35;

class UsernameQueryError {
 public:
  enum class Kind : std::uint8_t { InvalidQuery, LengthOutOfRange };

  static UsernameQueryError invalid_query(UsyncQueryError e) { return UsernameQueryError(std::move(e)); }
  static UsernameQueryError length_out_of_range(std::size_t length) { return UsernameQueryError(length); }

  Kind kind() const noexcept { return kind_; }
  const UsyncQueryError& query_error() const noexcept { return query_; }
  std::size_t length() const noexcept { return length_; }

  std::string message() const;
  std::string debug_string() const;
  base::ErrorRef source() const noexcept;
  friend bool operator==(const UsernameQueryError&, const UsernameQueryError&) = default;

 private:
  explicit UsernameQueryError(UsyncQueryError e) : kind_(Kind::InvalidQuery), query_(std::move(e)) {}
  explicit UsernameQueryError(std::size_t length)
      : kind_(Kind::LengthOutOfRange), query_(UsyncQueryError::Kind::NoUsers), length_(length) {}
  Kind kind_;
  UsyncQueryError query_;
  std::size_t length_ = 0;
};

// A username the server accepts is 3 to 35 bytes long.
[[nodiscard]] std::expected<void, UsernameQueryError> check_username_length(std::string_view username);

}  // namespace zadazi::iq
