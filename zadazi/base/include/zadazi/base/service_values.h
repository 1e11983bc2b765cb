// The service's public host names, domains and constants, each with exactly one home. Tests that run
// against local servers pass their own values instead of these.
#pragma once

#include <string_view>

namespace zadazi::base::service {

// Server name of phone-number users (also single-byte token 3).
inline constexpr std::string_view kPnServer = "s.whatsapp.net";
// Older name of the same domain, still accepted when parsing and used by the legacy name table.
inline constexpr std::string_view kLegacyPnServer = "c.us";
// Server name of groups (also single-byte token 28).
inline constexpr std::string_view kGroupServer = "g.us";

inline constexpr std::string_view kWebHost = "web.whatsapp.com";
inline constexpr std::string_view kChatEndpoint = "wss://web.whatsapp.com/ws/chat";
inline constexpr std::string_view kWebOrigin = "https://web.whatsapp.com";

// Media download host (single-byte token 139) and its fallback (single-byte token 134).
inline constexpr std::string_view kMediaHost = "mmg.whatsapp.net";
inline constexpr std::string_view kMediaFallbackHost = "mmg-fallback.whatsapp.net";
// The domain the media hosts live under: static media URLs are trusted only beneath it.
inline constexpr std::string_view kMediaDomain = "whatsapp.net";

// One-time-code links (dictionary 0 index 200, dictionary 1 index 15).
inline constexpr std::string_view kOtpCopyLink = "https://www.whatsapp.com/otp/copy/";
inline constexpr std::string_view kOtpCodeLink = "https://www.whatsapp.com/otp/code";

// Curve25519 root key that signs the server certificate chain (hex).
inline constexpr std::string_view kServerRootPublicKeyHex =
    "142375574d0a587166aae71ebe516437c4a28b73e3695c6ce1f7f9545da8ee6b";

// Cloud API key held by dictionary 2 index 62. Its exact text is not known here: this stand-in has the
// key format's length (39 characters) so the dictionary keeps its shape; set the real text here.
inline constexpr std::string_view kCloudApiKey = "AIzaSyUNKNOWN-cloud-api-key-placeholder";
static_assert(kCloudApiKey.size() == 39);

}  // namespace zadazi::base::service
