// The small account-level requests: a contact's or group's picture (looked up, set or removed), the
// account's status text, and the removal of this companion device at logout. A lookup never fails for
// missing data; it reports no picture (or unchanged, when the client named the picture it holds).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/iq_errors.h"

namespace zadazi::iq {

enum class PictureType : std::uint8_t { Preview, Image };

struct ProfilePictureRequest {
  binary::Jid jid;
  PictureType picture_type = PictureType::Preview;
  std::optional<std::string> existing_id{};
  bool is_parent_group = false;
  std::optional<binary::Jid> common_gid{};
  std::optional<std::string> invite{};
  std::optional<std::string> persona_id{};
  std::optional<std::vector<std::uint8_t>> tctoken{};
  std::optional<std::chrono::milliseconds> timeout{};
};

struct ProfilePicture {
  std::string id;
  std::string url;
  std::optional<std::string> direct_path;
  std::optional<std::string> hash;
  friend bool operator==(const ProfilePicture&, const ProfilePicture&) = default;
};

struct ProfilePictureLookup {
  enum class Kind : std::uint8_t { Found, Unchanged, NoPicture, NotAuthorized };
  Kind kind = Kind::NoPicture;
  std::optional<ProfilePicture> picture;  // Found
  friend bool operator==(const ProfilePictureLookup&, const ProfilePictureLookup&) = default;
};

// The reader's failures: a rate limit as the server's error code, anything else as a message.
using ProfilePictureError = std::variant<ServerErrorCode, base::DynError>;

[[nodiscard]] InfoQuery build_profile_picture_request(const ProfilePictureRequest& request);
[[nodiscard]] std::expected<ProfilePictureLookup, ProfilePictureError> parse_profile_picture_response(
    const binary::Node& reply, const ProfilePictureRequest& request);

struct SetPictureRequest {
  std::optional<std::vector<std::uint8_t>> picture;  // absent: remove
  std::optional<binary::Jid> target;                 // absent: the account's own picture
};

[[nodiscard]] InfoQuery build_set_picture_request(const SetPictureRequest& request);
// The new picture's id; a removal never fails (empty when the reply names none).
[[nodiscard]] std::expected<std::string, base::DynError> parse_set_picture_response(const binary::Node& reply,
                                                                                    const SetPictureRequest& request);

[[nodiscard]] InfoQuery build_status_text_request(std::string_view text);
// With a 3 s time-out.
[[nodiscard]] InfoQuery build_remove_companion_device_request(const binary::Jid& device);

}  // namespace zadazi::iq
