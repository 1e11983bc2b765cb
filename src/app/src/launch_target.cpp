#include "velmora/app/launch_target.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include "velmora/proxy/proxy_credentials.h"

namespace velmora::app {
namespace {

constexpr std::string_view kPnServer = "@s.whatsapp.net";

std::string digits_of(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// A phone number as people write it: digits with an optional leading "+" and blanks, dashes, dots or
// brackets between them.
std::optional<std::string> plain_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!(c >= '0' && c <= '9') && c != ' ' && c != '-' && c != '.' && c != '(' && c != ')') return std::nullopt;
  }
  const std::string digits = digits_of(text);
  if (digits.size() < 6 || digits.size() > 15) return std::nullopt;
  return digits;
}

// The value of `name` in a query text "a=1&b=2", percent-decoded ("+" stays).
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return percent_decode_lossy(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> strip_prefix_any(std::string_view text, std::initializer_list<std::string_view> list) {
  for (auto p : list) {
    if (text.starts_with(p)) return text.substr(p.size());
  }
  return std::nullopt;
}

std::optional<ChatTarget> chat_of(std::string_view number, std::optional<std::string> message) {
  auto digits = plain_number(number);
  if (!digits) return std::nullopt;
  if (message && message->empty()) message.reset();
  return ChatTarget{*digits + std::string(kPnServer), std::move(message)};
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) { return proxy::percent_decode(text); }

std::optional<ChatTarget> parse_launch_target(std::string_view text) {
  if (auto rest = strip_prefix_any(text, {"https://wa.me/", "http://wa.me/", "wa.me/"})) {
    const auto q = rest->find('?');
    std::optional<std::string> message;
    if (q != std::string_view::npos) message = query_value(rest->substr(q + 1), "text");
    std::string_view number = rest->substr(0, q);
    if (number.ends_with('/')) number.remove_suffix(1);
    return chat_of(number, std::move(message));
  }
  if (auto rest = strip_prefix_any(text, {"whatsapp://send?", "whatsapp://send/?"})) {
    auto phone = query_value(*rest, "phone");
    if (!phone) return std::nullopt;
    return chat_of(*phone, query_value(*rest, "text"));
  }
  return chat_of(text, std::nullopt);
}

std::optional<std::string> parse_invite_target(std::string_view text) {
  std::string_view code;
  if (auto rest =
          strip_prefix_any(text, {"https://chat.whatsapp.com/", "http://chat.whatsapp.com/", "chat.whatsapp.com/"})) {
    code = rest->substr(0, rest->find_first_of("?#"));
    if (code.starts_with("invite/")) code.remove_prefix(7);
  } else if (auto q = strip_prefix_any(text, {"whatsapp://chat?"})) {
    auto value = query_value(*q, "code");
    if (!value) return std::nullopt;
    return std::all_of(value->begin(), value->end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }) &&
                   !value->empty()
               ? std::optional<std::string>(*value)
               : std::nullopt;
  } else {
    return std::nullopt;
  }
  if (code.ends_with('/')) code.remove_suffix(1);
  if (code.empty() || code.size() > 64) return std::nullopt;
  if (!std::all_of(code.begin(), code.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return std::string(code);
}

std::optional<std::string> dialable_number_of_jid(std::string_view address) {
  const std::string_view user = address.substr(0, address.find('@'));
  const std::string digits = digits_of(user.substr(0, user.find(':')));
  if (digits.size() < 6 || digits.size() > 15) return std::nullopt;
  return digits;
}

std::string format_phone_number(std::string_view text) {
  const std::string digits = digits_of(text);
  return digits.empty() ? std::string{} : "+" + digits;
}

}  // namespace velmora::app
