#include "orvalis/core/connect_failure.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace orvalis::client {
namespace {

struct ReasonRow {
  ConnectFailureReason::Kind kind;
  std::int32_t code;
  std::string_view name;
};
using K = ConnectFailureReason::Kind;
// Declaration order; UnknownLogout (406) comes before ClientOutdated (405).
constexpr std::array<ReasonRow, 14> kReasons{{
    {K::Generic, 400, "Generic"},
    {K::LoggedOut, 401, "LoggedOut"},
    {K::TempBanned, 402, "TempBanned"},
    {K::AccountLocked, 403, "AccountLocked"},
    {K::UnknownLogout, 406, "UnknownLogout"},
    {K::ClientOutdated, 405, "ClientOutdated"},
    {K::BadUserAgent, 409, "BadUserAgent"},
    {K::CatExpired, 413, "CatExpired"},
    {K::CatInvalid, 414, "CatInvalid"},
    {K::NotFound, 415, "NotFound"},
    {K::ClientUnknown, 418, "ClientUnknown"},
    {K::InternalServerError, 500, "InternalServerError"},
    {K::Experimental, 501, "Experimental"},
    {K::ServiceUnavailable, 503, "ServiceUnavailable"},
}};

}  // namespace

ConnectFailureReason ConnectFailureReason::from_code(std::int32_t code) noexcept {
  for (const auto& row : kReasons) {
    if (row.code == code) return ConnectFailureReason(row.kind, code);
  }
  return ConnectFailureReason(Kind::Unknown, code);
}

ConnectFailureReason ConnectFailureReason::from_stanza(const zadazi::binary::Node& failure) {
  auto text = failure.attr_string_owned("reason");
  if (!text) return ConnectFailureReason(Kind::Unknown, 0);
  std::string_view t = text->view();
  std::int32_t code = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), code);
  if (ec != std::errc() || end != t.data() + t.size() || code < 0) return ConnectFailureReason(Kind::Unknown, 0);
  return from_code(code);
}

std::string ConnectFailureReason::debug_string() const {
  if (kind_ == Kind::Unknown) return fmt::format("Unknown({})", code_);
  return std::string(kReasons[static_cast<int>(kind_)].name);
}

std::uint8_t temp_ban_reason(std::int64_t ban_code) noexcept {
  switch (ban_code) {
    case 101:
      return 0;
    case 102:
      return 1;
    case 103:
      return 2;
    case 104:
      return 3;
    case 105:
      return 5;
    case 106:
      return 4;
    default:
      return 5;
  }
}

std::string_view debug_string(SupervisionState s) noexcept {
  static constexpr std::string_view kNames[] = {"Reachable", "Reconnecting", "Paused", "Unsupervised", "Finished"};
  return kNames[static_cast<int>(s)];
}

std::string_view debug_string(ShutdownStepOutcome o) noexcept {
  static constexpr std::string_view kNames[] = {"Completed", "Failed", "TimedOut", "Unobserved"};
  return kNames[static_cast<int>(o)];
}

}  // namespace orvalis::client
