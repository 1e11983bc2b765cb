#include "zadazi/libsignal/protocol/bytes.h"

#include <memory>

namespace zadazi::libsignal {

base::Bytes make_wiping_shared(std::vector<std::uint8_t> bytes) {
  auto* held = new std::vector<std::uint8_t>(std::move(bytes));
  const std::uint8_t* data = held->data();
  const std::size_t size = held->size();
  std::shared_ptr<const void> owner(held, [](std::vector<std::uint8_t>* b) {
    secure_wipe(*b);
    delete b;
  });
  return base::Bytes::with_owner(std::move(owner), data, size);
}

}  // namespace zadazi::libsignal
