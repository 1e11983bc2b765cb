#include "zadazi/group/set_subject_error.h"

#include <fmt/format.h>

#include <cctype>

namespace zadazi::group {

namespace {

// Leading white space, an optional sign, then decimal digits.
std::optional<int64_t> lenient_int(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t value = 0;
  size_t digits = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++digits) {
    if (value > (INT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::string> attr_text(const binary::Node& node, std::string_view key) {
  const auto* v = node.attr(key);
  if (!v) return std::nullopt;
  return std::string(v->as_str().view());
}

struct Pinned {
  int64_t code;
  const char* text;
  SetSubjectClientErrors::Kind kind;
};

constexpr Pinned kPinned[] = {
    {400, "bad-request", SetSubjectClientErrors::Kind::BadRequest},
    {404, "item-not-found", SetSubjectClientErrors::Kind::ItemNotFound},
    {401, "not-authorized", SetSubjectClientErrors::Kind::NotAuthorized},
    {403, "forbidden", SetSubjectClientErrors::Kind::Forbidden},
    {406, "not-acceptable", SetSubjectClientErrors::Kind::NotAcceptable},
    {423, "locked", SetSubjectClientErrors::Kind::Locked},
    {429, "rate-overlimit", SetSubjectClientErrors::Kind::RateOverlimit},
};

}  // namespace

bool is_set_subject_client_error(const binary::Node& error) {
  if (!error.attr("text")) return false;
  auto code = attr_text(error, "code");
  if (!code) return false;
  auto n = lenient_int(*code);
  return n && *n >= 400 && *n <= 499;
}

std::expected<SetSubjectClientErrors, GroupParseError> parse_set_subject_client_errors(const binary::Node& response) {
  const binary::Node* error = response.child_by_tag("error");
  if (!error) return std::unexpected(GroupParseError{"missing error"});
  auto code_text = attr_text(*error, "code");
  auto code = code_text ? lenient_int(*code_text) : std::nullopt;
  if (!code) return std::unexpected(GroupParseError{"invalid error code"});
  const auto text = attr_text(*error, "text");

  for (const auto& p : kPinned) {
    if (p.code != *code) continue;
    // A text other than the pinned one falls through to the generic client error.
    if (!text || *text != p.text) break;
    SetSubjectClientErrors out{p.kind, *code, *text, "error", std::nullopt};
    if (p.kind == SetSubjectClientErrors::Kind::NotAcceptable) {
      const binary::Node* field = nullptr;
      int fields = 0;
      if (const auto* kids = error->children()) {
        for (const auto& k : *kids) {
          if (k.tag.view() == "field") {
            ++fields;
            field = &k;
          }
        }
      }
      if (fields >= 2) break;
      if (field) out.field = *field;
    }
    return out;
  }
  if (*code >= 400 && *code <= 499 && text)
    return SetSubjectClientErrors{SetSubjectClientErrors::Kind::OtherClientError, *code, *text, "error", std::nullopt};
  return std::unexpected(GroupParseError{"no error payload matched"});
}

std::expected<SetSubjectResponseClientError, GroupParseError> parse_set_subject_response_client_error(
    const binary::Node& response) {
  auto parsed = parse_set_subject_client_errors(response);
  if (!parsed)
    return std::unexpected(
        GroupParseError{"SetSubjectResponseClientError: required payload errorSetSubjectClientErrors did not match"});
  return SetSubjectResponseClientError{std::move(*parsed)};
}

std::expected<GroupAppealStatus, GroupParseError> parse_group_appeal_status(std::string_view t) {
  if (t == "approved") return GroupAppealStatus::Approved;
  if (t == "in_review") return GroupAppealStatus::InReview;
  if (t == "none") return GroupAppealStatus::None;
  if (t == "rejected") return GroupAppealStatus::Rejected;
  return std::unexpected(GroupParseError{fmt::format("unknown GroupAppealStatus: {}", t)});
}

std::expected<ParticipantType, GroupParseError> parse_participant_type(std::string_view t) {
  if (t == "member") return ParticipantType::Member;
  if (t == "admin") return ParticipantType::Admin;
  if (t == "superadmin") return ParticipantType::Superadmin;
  return std::unexpected(GroupParseError{fmt::format("unknown ParticipantType: {}", t)});
}

std::string_view to_string(GroupAppealStatus s) {
  switch (s) {
    case GroupAppealStatus::Approved:
      return "approved";
    case GroupAppealStatus::InReview:
      return "in_review";
    case GroupAppealStatus::None:
      return "none";
    case GroupAppealStatus::Rejected:
      return "rejected";
  }
  return "none";
}

std::string_view to_string(ParticipantType t) {
  switch (t) {
    case ParticipantType::Member:
      return "member";
    case ParticipantType::Admin:
      return "admin";
    case ParticipantType::Superadmin:
      return "superadmin";
  }
  return "member";
}

}  // namespace zadazi::group
