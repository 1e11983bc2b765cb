// The stanzas of phone-number pairing: companion_hello and companion_finish, the pairing reference of the
// hello response, and the two link_code_companion_reg notifications (primary_hello, refresh_code).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/binary/node.h"

namespace zadazi::pairing {

struct CompanionHello {
  std::string_view phone_digits;
  std::span<const std::uint8_t, 32> noise_public;
  std::span<const std::uint8_t> wrapped_ephemeral;  // 80 bytes
  std::string_view platform_id;                     // the platform type in decimal
  std::string_view platform_display;
  bool show_push_notification = false;
};

[[nodiscard]] binary::Node build_companion_hello_iq(const CompanionHello& hello, std::string_view request_id);
// The first link_code_companion_reg child's first link_code_pairing_ref, when its content is bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_pairing_ref(const binary::Node& response);
[[nodiscard]] binary::Node build_companion_finish_iq(std::string_view phone_digits,
                                                     std::span<const std::uint8_t> wrapped_key_bundle,
                                                     std::span<const std::uint8_t, 32> identity_public,
                                                     std::span<const std::uint8_t> pairing_ref,
                                                     std::string_view request_id);

struct PrimaryHello {
  std::vector<std::uint8_t> wrapped_primary_ephemeral;  // 80 bytes
  std::array<std::uint8_t, 32> primary_identity{};
  std::vector<std::uint8_t> pairing_ref;
};
struct RefreshCode {
  std::vector<std::uint8_t> pairing_ref;
  bool force_manual_refresh = false;
};

// The notification's link_code_companion_reg at stage primary_hello, with its lengths checked; nothing for
// any other stage or a child missing, of another kind or of the wrong length.
[[nodiscard]] std::optional<PrimaryHello> read_primary_hello(const binary::Node& notification);
[[nodiscard]] std::optional<RefreshCode> read_refresh_code(const binary::Node& notification);

// A display that names no recognised operating system is replaced by "Linux" (the server refuses
// non-OS displays), with one warning per `warned` flag. Returns the display to send.
[[nodiscard]] std::string coerce_pair_display(std::string_view display, std::atomic<bool>& warned);
[[nodiscard]] std::string coerce_pair_display(std::string_view display);

}  // namespace zadazi::pairing
