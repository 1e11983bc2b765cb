#include "orvalis/persistence/device_record.h"

#include <zadazi/crypto/random.h>
#include <zadazi/libsignal/curve/keys.h>

namespace orvalis::persistence {

namespace curve = zadazi::libsignal::curve;

std::shared_ptr<const DeviceProps> default_device_props() {
  static const std::shared_ptr<const DeviceProps> props = std::make_shared<const DeviceProps>();
  return props;
}

namespace {

store::KeyPair to_store(const curve::KeyPair& pair) {
  store::KeyPair out;
  out.private_key = pair.private_key.bytes();
  out.public_key = pair.public_key.bytes();
  return out;
}

}  // namespace

store::Device new_device(std::int64_t now_ms) {
  store::Device device;
  const curve::KeyPair noise = curve::KeyPair::generate();
  const curve::KeyPair identity = curve::KeyPair::generate();
  const curve::KeyPair signed_pre_key = curve::KeyPair::generate();
  device.noise_key = to_store(noise);
  device.identity_key = to_store(identity);
  device.signed_pre_key = to_store(signed_pre_key);
  device.signed_pre_key_id = 1;
  zadazi::crypto::ThreadRandom random;
  // The thread's generator never fails.
  device.signed_pre_key_signature = *identity.private_key.sign(signed_pre_key.public_key.serialize(), random);
  std::array<std::uint8_t, 4> word{};
  zadazi::crypto::thread_rng_fill(word);
  const std::uint32_t drawn =
      (std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) | (std::uint32_t{word[2]} << 8) | word[3];
  device.registration_id = 1 + drawn % 2147483647u;
  zadazi::crypto::thread_rng_fill(device.adv_secret_key.span());
  device.app_version_primary = 2;
  device.app_version_secondary = 3000;
  device.app_version_tertiary = 1054751086;
  device.next_pre_key_id = 1;
  device.last_signed_pre_key_rotation_ms = now_ms;
  return device;
}

}  // namespace orvalis::persistence
