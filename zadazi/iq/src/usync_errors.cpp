#include "zadazi/iq/usync_errors.h"

#include <fmt/format.h>

#include <array>

namespace zadazi::iq {
namespace {

struct KindText {
  std::string_view name;
  std::string_view message;  // for the kinds at a user entry: what follows "USync user at index {} "
};
constexpr std::array<KindText, 20> kKinds{{
    {"NoProtocols", "a USync query must contain at least one protocol"},
    {"NoUsers", "a USync query must contain at least one user"},
    {"DuplicateProtocol", "duplicate USync protocol: "},
    {"EmptyFeatureList", "the USync feature protocol requires at least one feature"},
    {"UserWithoutIdentity", "has no identity"},
    {"InvalidUserJid", "has an invalid JID: "},
    {"NonPnJid", "has a non-PN pn_jid value"},
    {"EmptyPhoneNumber", "has an empty phone number"},
    {"InvalidPhoneNumber", "has an invalid phone number"},
    {"EmptyUsername", "has an empty username"},
    {"PinWithoutUsername", "has a username pin without a username"},
    {"NonLidKnownLid", "has a non-LID known_lid value"},
    {"EmptyDeviceHash", "has an empty device hash"},
    {"ConflictingContactInputs", "has conflicting contact inputs"},
    {"ContactInputWithoutProtocol", "has contact input without the contact protocol"},
    {"DeviceSyncWithoutProtocol", "has device sync input without the devices protocol"},
    {"TrustedContactTokenWithoutStatus", "has a trusted-contact token without the status protocol"},
    {"PersonaIdWithoutBot", "has a persona ID without the bot protocol"},
    {"UnusedKnownLid", "has a known LID unused by the selected protocols"},
    {"EmptySid", "USync sid must not be empty"},
}};

bool names_a_user(UsyncQueryError::Kind k) {
  using K = UsyncQueryError::Kind;
  return k != K::NoProtocols && k != K::NoUsers && k != K::DuplicateProtocol && k != K::EmptyFeatureList &&
         k != K::EmptySid;
}

}  // namespace

std::string_view kind_name(UsyncQueryError::Kind kind) noexcept { return kKinds[static_cast<int>(kind)].name; }

std::string UsyncQueryError::message() const {
  const KindText& k = kKinds[static_cast<int>(kind_)];
  if (kind_ == Kind::DuplicateProtocol) return fmt::format("{}{}", k.message, wire_name(protocol_));
  if (kind_ == Kind::InvalidUserJid) return fmt::format("USync user at index {} {}{}", index_, k.message, text_);
  if (names_a_user(kind_)) return fmt::format("USync user at index {} {}", index_, k.message);
  return std::string(k.message);
}

std::string UsyncQueryError::debug_string() const {
  std::string_view name = kind_name(kind_);
  if (kind_ == Kind::DuplicateProtocol) return fmt::format("{}({})", name, wire_name(protocol_));
  if (kind_ == Kind::InvalidUserJid) {
    std::string out;
    base::DebugStruct(out, name)
        .field("index", fmt::format("{}", index_))
        .field("reason", base::quoted(text_))
        .finish();
    return out;
  }
  if (names_a_user(kind_)) return fmt::format("{} {{ index: {} }}", name, index_);
  return std::string(name);
}

std::string UsernameQueryError::message() const {
  if (kind_ == Kind::InvalidQuery) {
    return fmt::format("the username query is not a valid usync query: {}", query_.message());
  }
  return fmt::format("username length {} is outside the {}..={} the server accepts", length_, kMinUsernameLength,
                     kMaxUsernameLength);
}

std::string UsernameQueryError::debug_string() const {
  if (kind_ == Kind::InvalidQuery) return fmt::format("InvalidQuery({})", query_.debug_string());
  return fmt::format("LengthOutOfRange({})", length_);
}

base::ErrorRef UsernameQueryError::source() const noexcept {
  return kind_ == Kind::InvalidQuery ? base::ErrorRef::of(query_) : base::ErrorRef();
}

std::expected<void, UsernameQueryError> check_username_length(std::string_view username) {
  if (username.size() < kMinUsernameLength || username.size() > kMaxUsernameLength) {
    return std::unexpected(UsernameQueryError::length_out_of_range(username.size()));
  }
  return {};
}

}  // namespace zadazi::iq
