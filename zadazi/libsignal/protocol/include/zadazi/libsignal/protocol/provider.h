// The caller's cryptographic back-end: HMAC-SHA256 and AES-256-CBC with PKCS#7 that the client's
// runtime may supply in place of the engine's own primitives. With a provider the engine sends its
// message MACs, chain steps and message bodies through it and gets byte-identical results; HKDF and the
// key agreements always stay the engine's own. A shared provider must accept concurrent calls.
#pragma once

#include <cstdint>
#include <span>

#include "zadazi/libsignal/protocol/bytes.h"

namespace zadazi::libsignal::protocol {

class CryptoProvider {
 public:
  // Result codes of the three operations. They are the contract between the engine and a provider and
  // differ from one operation to the next.
  static constexpr int kHmacOk = 0;  // any other HMAC result is a failure

  static constexpr int kEncryptCryptoFailed = 0;
  static constexpr int kEncryptAuthenticationFailed = 1;
  static constexpr int kEncryptBackendFailed = 2;  // reported like kEncryptCryptoFailed
  static constexpr int kEncryptOk = 3;             // any value but the three above is success

  static constexpr int kDecryptOk = 255;
  static constexpr int kDecryptBadCiphertext = 1;  // bad padding; any other value is a plain failure

  virtual ~CryptoProvider() = default;

  // HMAC-SHA256 under the key over the parts in order, written to out.
  [[nodiscard]] virtual int hmac_sha256(ByteView key, std::span<const ByteView> parts,
                                        std::span<std::uint8_t, 32> out) const = 0;
  // Appends the AES-256-CBC encryption of the PKCS#7-padded plaintext to out (32-byte key, 16-byte IV).
  [[nodiscard]] virtual int aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext,
                                               std::vector<std::uint8_t>& out) const = 0;
  // Decrypts and removes the PKCS#7 padding into out, which the engine hands over empty; with
  // kDecryptOk out holds exactly the plaintext.
  [[nodiscard]] virtual int aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext,
                                               std::vector<std::uint8_t>& out) const = 0;
};

}  // namespace zadazi::libsignal::protocol
