#include "zadazi/libsignal/protocol/bytes.h"

#include <openssl/rand.h>

namespace zadazi::libsignal {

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
