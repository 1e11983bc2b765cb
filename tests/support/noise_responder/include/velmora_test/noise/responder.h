// A Noise responder for tests, written apart from the client's handshake states (its own hashing, key
// schedule, cipher calls and message encoding) so that a shared mistake cannot hide itself. It plays the
// service's side of XX, IK and XXfallback, builds and signs certificate chains, and lets tests break any
// field of its replies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora_test::noise {

using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;

struct KeyPair {
  Key private_key{};
  Key public_key{};
  static KeyPair from_seed(uint8_t seed);  // deterministic keys for tests
};

struct CertPlan {
  std::optional<uint32_t> serial;
  std::optional<uint32_t> issuer_serial;
  std::optional<Bytes> key;
  std::optional<uint64_t> not_before;
  std::optional<uint64_t> not_after;
  Bytes extra;  // appended unknown fields
};

struct ChainPlan {
  std::optional<CertPlan> intermediate;
  std::optional<CertPlan> leaf;
  bool sign_intermediate = true;
  bool sign_leaf = true;
  std::optional<size_t> intermediate_signature_length;  // other than 64: a signature of that length
  bool corrupt_leaf_signature = false;
  bool omit_intermediate_details = false;
  bool omit_leaf_details = false;
};

// A chain for `server_static` signed by `root`, intermediate `intermediate`, valid from 1000 to 2000.
[[nodiscard]] ChainPlan valid_chain(const KeyPair& intermediate, const Key& server_static, uint32_t root_serial);
[[nodiscard]] Bytes encode_chain(const ChainPlan& plan, const KeyPair& root, const KeyPair& intermediate);

struct ServerHelloFaults {
  bool omit_server_hello = false;
  bool omit_ephemeral = false;
  bool omit_static = false;
  bool omit_payload = false;
  std::optional<size_t> ephemeral_length;
  bool tamper_static = false;
  std::optional<Bytes> static_plaintext;  // instead of the server static key
  Bytes raw;                              // non-empty: sent instead of everything
};

class Responder {
 public:
  Responder(KeyPair static_key, Bytes prologue, std::optional<KeyPair> ephemeral = std::nullopt);

  // XX: the client hello in, the server hello (with `chain` as payload) out.
  [[nodiscard]] Bytes xx_reply(const Bytes& client_hello, const Bytes& chain, const ServerHelloFaults& faults = {});
  // IK: accepts the hello and answers without a static key; false when the hello does not decrypt.
  [[nodiscard]] std::optional<Bytes> ik_accept(const Bytes& client_hello, const Bytes& payload = {1, 2, 3});
  // IK refused: an XXfallback server hello over the IK hello's ephemeral key.
  [[nodiscard]] Bytes ik_refuse(const Bytes& client_hello, const Bytes& chain, const ServerHelloFaults& faults = {});
  // The client finish of XX / XXfallback: the client's static key and payload, or nothing.
  [[nodiscard]] bool read_client_finish(const Bytes& client_finish);

  [[nodiscard]] const Key& client_static() const { return client_static_; }
  [[nodiscard]] const Bytes& client_payload() const { return client_payload_; }
  // Transport keys after the handshake: client to server, server to client.
  [[nodiscard]] std::pair<Key, Key> transport_keys() const;

 private:
  struct State {
    Key h{};
    Key ck{};
    Key k{};
    uint64_t n = 0;
  };
  void start(const char* name);
  void hash(const Bytes& data);
  void key(const Key& dh);
  Bytes seal(const Bytes& plain);
  std::optional<Bytes> open(const Bytes& sealed);
  Bytes server_hello(const Bytes& re, const Bytes& chain, const ServerHelloFaults& faults);

  KeyPair s_;
  KeyPair e_;
  Bytes prologue_;
  State st_;
  Key client_static_{};
  Bytes client_payload_;
  Key re_{};
};

// Plain AES-256-GCM with the Noise nonce, for checking transport frames.
[[nodiscard]] Bytes gcm_seal(const Key& key, uint64_t counter, const Bytes& plain);
[[nodiscard]] std::optional<Bytes> gcm_open(const Key& key, uint64_t counter, const Bytes& sealed);

}  // namespace velmora_test::noise
