#include "orvalis/client/termination_reason.h"

#include <fmt/format.h>

#include <charconv>

namespace orvalis::client {

std::optional<std::uint64_t> parse_unsigned_attr(std::optional<std::string_view> text) noexcept {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

ConnectFailureReason ConnectFailureReason::from_attr(std::optional<std::string_view> reason) {
  using K = Kind;
  const auto code = parse_unsigned_attr(reason);
  if (!code || *code >= 2147483648u) return {K::Unknown, 0};
  switch (*code) {
    case 400:
      return {K::Generic, 0};
    case 401:
      return {K::LoggedOut, 0};
    case 402:
      return {K::TempBanned, 0};
    case 403:
      return {K::AccountLocked, 0};
    case 406:
      return {K::UnknownLogout, 0};
    case 405:
      return {K::ClientOutdated, 0};
    case 409:
      return {K::BadUserAgent, 0};
    case 413:
      return {K::CatExpired, 0};
    case 414:
      return {K::CatInvalid, 0};
    case 415:
      return {K::NotFound, 0};
    case 418:
      return {K::ClientUnknown, 0};
    case 500:
      return {K::InternalServerError, 0};
    case 501:
      return {K::Experimental, 0};
    case 503:
      return {K::ServiceUnavailable, 0};
    default:
      return {K::Unknown, static_cast<std::int32_t>(*code)};
  }
}

TempBanReason TempBanReason::from_code(std::int32_t code) noexcept {
  using K = Kind;
  switch (code) {
    case 101:
      return {K::SentToTooManyPeople, code};
    case 102:
      return {K::BlockedByUsers, code};
    case 103:
      return {K::CreatedTooManyGroups, code};
    case 104:
      return {K::SentTooManySameMessage, code};
    case 106:
      return {K::BroadcastList, code};
    default:
      return {K::Unknown, code};
  }
}

}  // namespace orvalis::client
