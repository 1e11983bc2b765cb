// Curve25519 key pairs and agreement for the handshake: the tree's one key family. Private keys wipe
// themselves.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "zadazi/libsignal/curve/keys.h"

namespace zadazi::noise {

using libsignal::curve::KeyPair;
using libsignal::curve::PrivateKey;
using libsignal::curve::PublicKey;

// X25519(private, public); fails on an all-zero result (a low-order public key).
[[nodiscard]] std::expected<std::array<uint8_t, 32>, int> x25519(const PrivateKey& private_key,
                                                                 std::span<const uint8_t, 32> public_key);

}  // namespace zadazi::noise
