// What a launch names on its command line: a chat to open (a phone number, a short chat link or an app
// link, optionally with a message) or a group invite (an invite link or an app invite link).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::app {

struct ChatTarget {
  std::string target;               // the phone-number user's address text, "<digits>@s.whatsapp.net"
  std::optional<std::string> text;  // a message to prefill
  friend bool operator==(const ChatTarget&, const ChatTarget&) = default;
};

inline constexpr std::string_view kInviteLinkOrigin = "https://chat.whatsapp.com/";

// "+49 151 2345678", "https://wa.me/491512345678?text=Hi", "whatsapp://send?phone=49151...&text=Hi".
[[nodiscard]] std::optional<ChatTarget> parse_launch_target(std::string_view text);
// "https://chat.whatsapp.com/CODE" or "whatsapp://chat?code=CODE": the code.
[[nodiscard]] std::optional<std::string> parse_invite_target(std::string_view text);
// The digits of a phone-number address (or of any text) when there are 6 to 15 of them.
[[nodiscard]] std::optional<std::string> dialable_number_of_jid(std::string_view address);
// "+" and the digits; empty when there are none.
[[nodiscard]] std::string format_phone_number(std::string_view text);
// "%" and two hex digits become that byte; the result is made valid UTF-8 (U+FFFD for bad sequences).
[[nodiscard]] std::string percent_decode_lossy(std::string_view text);

}  // namespace velmora::app
