// Feeds arbitrary server replies to every handshake state and the certificate chain check.
#include <cstddef>
#include <cstdint>

#include "zadazi/noise/handshake.h"

using namespace zadazi::noise;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  static const KeyPair s = KeyPair::generate();
  static const KeyPair server = KeyPair::generate();
  const uint8_t prologue[] = {0x57, 0x41, 0x06, 0x03};
  {
    auto xx = XxHandshake::create(s, {1, 2, 3}, prologue, CertTrust{0});
    (void)xx.write_client_hello();
    (void)xx.read_server_hello(input);
    (void)std::move(xx).finish();
  }
  {
    auto ik = IkHandshake::create(s, server.public_key, {1}, prologue);
    if (ik.write_client_hello()) {
      auto r = std::move(ik).read_server_hello(input);
      if (r)
        if (auto* fb = std::get_if<IkFallback>(&*r)) {
          auto x = XxFallbackHandshake::create(std::move(*fb), prologue, CertTrust{0});
          (void)x.read_server_hello();
        }
    }
  }
  (void)verify_cert_chain(input, server.public_key, CertTrust{0});
  return 0;
}
