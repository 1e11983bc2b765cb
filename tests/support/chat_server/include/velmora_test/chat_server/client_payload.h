// Decoding and checking of the payload the client identifies itself with inside the handshake. The
// decoder is libprotobuf over the client's own schema files (compiled separately for the stand-in), so a
// symmetric fault in the client's schema runtime cannot hide.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora_test/chat_server/crypto.h"

namespace velmora_test::chat_server {

struct PayloadExpectations {
  enum class Kind { Any, Login, Registration };
  Kind kind = Kind::Any;
  std::optional<std::uint64_t> username;
  std::optional<std::uint32_t> device;
  std::optional<Key32> client_static;
};

struct ClientPayloadReport {
  enum class Kind { Undecodable, Login, Registration, Neither, Both };
  Kind kind = Kind::Undecodable;
  std::vector<std::string> problems;  // empty: the payload is acceptable

  Key32 client_static{};
  std::optional<std::uint64_t> username;
  std::optional<std::uint32_t> device;
  std::optional<std::uint32_t> login_counter;
  std::optional<std::array<std::uint32_t, 3>> app_version;
  std::string push_name;
  // Registration data.
  std::optional<std::uint32_t> registration_id;
  Bytes identity_key;
  std::optional<std::uint32_t> signed_pre_key_id;
  Bytes signed_pre_key;
  Bytes signed_pre_key_signature;
  Bytes build_hash;
  Bytes companion_props;

  std::string text_format;  // every field, in the protobuf text form

  [[nodiscard]] bool ok() const { return problems.empty(); }
  [[nodiscard]] std::string summary() const;
};
[[nodiscard]] std::string_view payload_kind_name(ClientPayloadReport::Kind kind);

[[nodiscard]] ClientPayloadReport check_client_payload(std::span<const std::uint8_t> payload,
                                                       const Key32& client_static,
                                                       const PayloadExpectations& expect = {});

}  // namespace velmora_test::chat_server
