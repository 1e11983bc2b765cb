// The handshake envelope and the server certificate messages, converted to and from the generated schema types.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zadazi::noise_internal {

using Bytes = std::vector<uint8_t>;

struct ClientHelloMsg {
  std::optional<Bytes> ephemeral;
  std::optional<Bytes> static_key;
  std::optional<Bytes> payload;
};

struct ServerHelloMsg {
  std::optional<Bytes> ephemeral;
  std::optional<Bytes> static_key;
  std::optional<Bytes> payload;
};

struct ClientFinishMsg {
  std::optional<Bytes> static_key;
  std::optional<Bytes> payload;
};

struct HandshakeMsg {
  std::optional<ClientHelloMsg> client_hello;
  std::optional<ServerHelloMsg> server_hello;
  std::optional<ClientFinishMsg> client_finish;
};

struct CertificateMsg {
  std::optional<Bytes> details;
  std::optional<Bytes> signature;
};

struct CertChainMsg {
  std::optional<CertificateMsg> leaf;
  std::optional<CertificateMsg> intermediate;
};

struct DetailsMsg {
  std::optional<uint32_t> serial;
  std::optional<uint32_t> issuer_serial;
  std::optional<Bytes> key;
  std::optional<uint64_t> not_before;
  std::optional<uint64_t> not_after;
};

[[nodiscard]] Bytes encode(const HandshakeMsg& m);
[[nodiscard]] std::expected<HandshakeMsg, std::string> decode_handshake(std::span<const uint8_t> data);
[[nodiscard]] std::expected<CertChainMsg, std::string> decode_cert_chain(std::span<const uint8_t> data);
[[nodiscard]] std::expected<DetailsMsg, std::string> decode_details(std::span<const uint8_t> data);

}  // namespace zadazi::noise_internal
