// The text of a pairing QR code: the reference, the Noise static key, the identity key and the ADV secret
// (standard Base64 with padding) and the companion's client-type character, joined by commas.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zadazi::pairing {

inline constexpr int kFirstQrRefSeconds = 60;  // the first reference of a list
inline constexpr int kLaterQrRefSeconds = 20;  // every later one

[[nodiscard]] std::string make_qr_code_text(std::string_view ref, std::span<const std::uint8_t, 32> noise_public,
                                            std::span<const std::uint8_t, 32> identity_public,
                                            std::span<const std::uint8_t, 32> adv_secret, char client_type);

}  // namespace zadazi::pairing
