// The protocol operations over the client's stores: pairwise encryption for one device, decryption of
// pairwise and pre-key messages, opening a session from a fetched pre-key bundle, and the retry
// pre-flight. Each works under one session checkout and commits only what succeeded. The ciphers take
// an optional CryptoProvider as their last argument; without one the engine's own primitives run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zadazi/libsignal/protocol/messages.h"
#include "zadazi/libsignal/protocol/provider.h"
#include "zadazi/libsignal/protocol/stores.h"

namespace zadazi::libsignal::protocol {

struct EncryptedMessage {
  std::vector<std::uint8_t> bytes;
  MessageKind kind = MessageKind::Whisper;
};

// An error with the context of the step that failed, the protocol error kept as its cause.
struct ContextError {
  std::string context;
  SignalProtocolError cause;
  [[nodiscard]] std::string message() const { return context + ": " + cause.message(); }
  friend std::ostream& operator<<(std::ostream& os, const ContextError& e) { return os << e.message(); }
};

struct DeviceCiphertext {
  std::string device;
  std::string enc_type;  // "pkmsg" or "msg"
  std::vector<std::uint8_t> bytes;
};

[[nodiscard]] Async<Result<EncryptedMessage>> message_encrypt(const ProtocolAddress& address, ByteView plaintext,
                                                              SessionStore& sessions, IdentityKeyStore& identities,
                                                              const CryptoProvider* provider = nullptr);
[[nodiscard]] Async<std::expected<DeviceCiphertext, ContextError>> encrypt_for_device(
    std::string device, const ProtocolAddress& address, ByteView plaintext, SessionStore& sessions,
    IdentityKeyStore& identities, const CryptoProvider* provider = nullptr);

struct DecryptOutcome {
  std::vector<std::uint8_t> plaintext;
  IdentityChange identity_change;
};

struct DecryptStores {
  SessionStore& sessions;
  IdentityKeyStore& identities;
  PreKeyStore& pre_keys;
  SignedPreKeyStore& signed_pre_keys;
};

[[nodiscard]] Async<Result<DecryptOutcome>> message_decrypt(const CiphertextMessage& message,
                                                            const ProtocolAddress& address, DecryptStores stores,
                                                            RandomSource& rng, bool post_quantum = false,
                                                            const CryptoProvider* provider = nullptr);

struct PreKeyBundle {
  std::uint32_t registration_id = 0;
  std::uint32_t device_id = 0;
  std::optional<std::pair<std::uint32_t, Key32>> pre_key;
  std::uint32_t signed_pre_key_id = 0;
  Key32 signed_pre_key{};
  std::vector<std::uint8_t> signed_pre_key_signature;
  Key32 identity_key{};
};

[[nodiscard]] Async<Result<IdentityChange>> process_prekey_bundle(const ProtocolAddress& address,
                                                                  SessionStore& sessions, IdentityKeyStore& identities,
                                                                  const PreKeyBundle& bundle, RandomSource& rng,
                                                                  bool post_quantum = false);

// Whether the next message to the device will be a pre-key message; the record is left unchanged.
[[nodiscard]] Async<std::expected<bool, ContextError>> pairwise_retry_preflight(const ProtocolAddress& address,
                                                                                SessionStore& sessions);

}  // namespace zadazi::libsignal::protocol
