// Typed readers of the group protocol: the client-error payload of a group subject change response,
// and the text forms of the group appeal status and participant type enumerations.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zadazi/binary/node.h"

namespace zadazi::group {

struct GroupParseError {
  std::string text;
  [[nodiscard]] const std::string& message() const { return text; }
  friend bool operator==(const GroupParseError&, const GroupParseError&) = default;
};

struct SetSubjectClientErrors {
  enum class Kind {
    BadRequest,
    ItemNotFound,
    NotAuthorized,
    Forbidden,
    NotAcceptable,
    Locked,
    RateOverlimit,
    OtherClientError
  };
  Kind kind = Kind::OtherClientError;
  int64_t code = 0;
  std::string text;
  std::string element = "error";
  std::optional<binary::Node> field;  // NotAcceptable: its optional field child
};

struct SetSubjectResponseClientError {
  SetSubjectClientErrors error;
};

enum class GroupAppealStatus { Approved, InReview, None, Rejected };
enum class ParticipantType { Member, Admin, Superadmin };

// True when the error element has a text attribute and a code from 400 to 499.
[[nodiscard]] bool is_set_subject_client_error(const binary::Node& error_element);
[[nodiscard]] std::expected<SetSubjectClientErrors, GroupParseError> parse_set_subject_client_errors(
    const binary::Node& response);
[[nodiscard]] std::expected<SetSubjectResponseClientError, GroupParseError> parse_set_subject_response_client_error(
    const binary::Node& response);
[[nodiscard]] std::expected<GroupAppealStatus, GroupParseError> parse_group_appeal_status(std::string_view text);
[[nodiscard]] std::expected<ParticipantType, GroupParseError> parse_participant_type(std::string_view text);
[[nodiscard]] std::string_view to_string(GroupAppealStatus s);
[[nodiscard]] std::string_view to_string(ParticipantType t);

}  // namespace zadazi::group
