#include "zadazi/pairing/qr_code.h"

#include "zadazi/crypto/encoding.h"

namespace zadazi::pairing {

std::string make_qr_code_text(std::string_view ref, std::span<const std::uint8_t, 32> noise_public,
                              std::span<const std::uint8_t, 32> identity_public,
                              std::span<const std::uint8_t, 32> adv_secret, char client_type) {
  std::string text;
  text.reserve(ref.size() + 3 * 45 + 2);
  text += ref;
  for (auto key : {noise_public, identity_public, adv_secret}) {
    text += ',';
    text += crypto::base64_encode(key);
  }
  text += ',';
  text += client_type;
  return text;
}

}  // namespace zadazi::pairing
