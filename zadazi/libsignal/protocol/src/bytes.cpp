#include "zadazi/libsignal/protocol/bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace zadazi::libsignal {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void secure_wipe(Bytes& v) noexcept {
  v.resize(v.capacity());  // the tail beyond the size may hold old bytes too
  secure_wipe(v.data(), v.size());
  v.clear();
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::shared_ptr<const Bytes> make_wiping_shared(Bytes bytes) {
  return std::shared_ptr<const Bytes>(new Bytes(std::move(bytes)), [](const Bytes* b) {
    auto* owned = const_cast<Bytes*>(b);
    secure_wipe(*owned);
    delete owned;
  });
}

namespace {
class OsRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    if (out.empty()) return true;
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  }
};
}  // namespace

RandomSource& os_random() {
  static thread_local OsRandom r;
  return r;
}

}  // namespace zadazi::libsignal
