// The server's keys and its two-level certificate chain: a root key the test hands to the client, an
// intermediate signed by it, a leaf naming the server's static Noise key, and every way to spoil them.
#pragma once

#include <cstdint>
#include <optional>

#include "velmora_test/chat_server/crypto.h"

namespace velmora_test::chat_server {

struct Validity {
  std::uint64_t not_before = 0;  // Unix seconds
  std::uint64_t not_after = 0;   // exclusive
  friend bool operator==(const Validity&, const Validity&) = default;
};

struct ServerKeys {
  KeyPair root;
  std::uint32_t root_serial = 0;
  KeyPair intermediate;
  std::uint32_t intermediate_serial = 1;
  KeyPair static_key;
  std::uint32_t leaf_serial = 2;
  Validity intermediate_validity;
  Validity leaf_validity;

  // Fresh keys; both certificates valid from a day before `now_unix` to a year after it.
  [[nodiscard]] static ServerKeys generate(std::uint64_t now_unix);
  [[nodiscard]] static ServerKeys generate();  // at the wall-clock time
  // A new static key, as the service does when it rotates: cached keys stop working.
  void rotate_static_key();
};

// Ways to spoil the chain; the default spoils nothing.
struct ChainFaults {
  bool omit_intermediate = false;
  bool omit_leaf = false;
  bool omit_intermediate_details = false;
  bool omit_leaf_details = false;
  bool omit_intermediate_signature = false;
  bool omit_leaf_signature = false;
  bool corrupt_intermediate_signature = false;
  bool corrupt_leaf_signature = false;
  std::optional<std::size_t> intermediate_signature_length;        // padded or cut to this length
  bool intermediate_signed_by_stranger = false;                    // by a root the client does not know
  std::optional<std::uint32_t> intermediate_issuer_serial;         // instead of the root serial
  std::optional<std::optional<std::uint32_t>> leaf_issuer_serial;  // instead of the intermediate's (none: omitted)
  std::optional<Bytes> leaf_key;                                   // instead of the static key
  std::optional<Validity> intermediate_validity;
  std::optional<Validity> leaf_validity;
  Bytes extra_details_fields;  // appended to both details (signed as sent, so the chain stays valid)
  std::optional<Bytes> raw;    // sent instead of any chain

  friend bool operator==(const ChainFaults&, const ChainFaults&) = default;
};

[[nodiscard]] Bytes encode_chain(const ServerKeys& keys, const ChainFaults& faults = {});

}  // namespace velmora_test::chat_server
