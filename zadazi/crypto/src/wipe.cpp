#include "zadazi/crypto/wipe.h"

#include <openssl/crypto.h>

namespace zadazi::crypto {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void KeySlot::zero() noexcept {
  if (tag_ == kPresent) secure_wipe(key_.data(), key_.size());
  secure_wipe(&tag_, 1);
  secure_wipe(key_.data(), key_.size());
}

}  // namespace zadazi::crypto
