// Byte vocabulary of the Signal engine: views of bytes, 32-byte public keys, the crypto library's secrets
// and random sources, the curve library's key pairs, and shared immutable byte strings (`base::Bytes`) for
// messages and archived states.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "zadazi/base/bytes.h"
#include "zadazi/crypto/random.h"
#include "zadazi/crypto/secret.h"
#include "zadazi/libsignal/curve/keys.h"

namespace zadazi::libsignal {

using ByteView = crypto::ByteView;
using Key32 = std::array<std::uint8_t, 32>;

using crypto::constant_time_equal;
using crypto::RandomSource;
using crypto::Secret;
using crypto::Secret32;
using crypto::secure_wipe;
using crypto::WipingBytes;
// Key pairs are the curve library's: the public key, then the private key.
using curve::KeyPair;

// A shared immutable byte string whose storage is wiped when the last holder lets go (stored encodings of
// states hold keys).
[[nodiscard]] base::Bytes make_wiping_shared(std::vector<std::uint8_t> bytes);

}  // namespace zadazi::libsignal
