#include "internal/messages.h"

#include "internal/wire.h"

namespace zadazi::noise_internal {

namespace {

template <typename Fn>
std::expected<void, std::string> for_each_field(std::span<const uint8_t> data, Fn&& fn) {
  WireReader reader(data);
  while (!reader.done()) {
    auto f = reader.next();
    if (!f) return std::unexpected(std::move(f.error()));
    if (auto r = fn(*f); !r) return r;
  }
  return {};
}

std::expected<void, std::string> take_bytes(const Field& f, std::optional<Bytes>& slot) {
  if (auto r = expect_type(f, WireType::Bytes); !r) return r;
  slot = Bytes(f.bytes.begin(), f.bytes.end());
  return {};
}

std::expected<void, std::string> check_varint(const Field& f) { return expect_type(f, WireType::Varint); }

std::expected<ClientHelloMsg, std::string> decode_client_hello(std::span<const uint8_t> data) {
  ClientHelloMsg m;
  auto r = for_each_field(data, [&](const Field& f) -> std::expected<void, std::string> {
    switch (f.number) {
      case 1:
        return take_bytes(f, m.ephemeral);
      case 2:
        return take_bytes(f, m.static_key);
      case 3:
        return take_bytes(f, m.payload);
      case 4:
      case 7:
      case 8:
      case 9:
        return check_varint(f);
      case 5:
      case 6:
      case 10:
        return expect_type(f, WireType::Bytes);
      default:
        return {};
    }
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

std::expected<ServerHelloMsg, std::string> decode_server_hello(std::span<const uint8_t> data) {
  ServerHelloMsg m;
  auto r = for_each_field(data, [&](const Field& f) -> std::expected<void, std::string> {
    switch (f.number) {
      case 1:
        return take_bytes(f, m.ephemeral);
      case 2:
        return take_bytes(f, m.static_key);
      case 3:
        return take_bytes(f, m.payload);
      case 4:
      case 5:
      case 6:
        return expect_type(f, WireType::Bytes);
      default:
        return {};
    }
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

std::expected<ClientFinishMsg, std::string> decode_client_finish(std::span<const uint8_t> data) {
  ClientFinishMsg m;
  auto r = for_each_field(data, [&](const Field& f) -> std::expected<void, std::string> {
    switch (f.number) {
      case 1:
        return take_bytes(f, m.static_key);
      case 2:
        return take_bytes(f, m.payload);
      case 3:
      case 4:
        return expect_type(f, WireType::Bytes);
      case 5:
        return check_varint(f);
      default:
        return {};
    }
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

std::expected<CertificateMsg, std::string> decode_certificate(std::span<const uint8_t> data) {
  CertificateMsg m;
  auto r = for_each_field(data, [&](const Field& f) -> std::expected<void, std::string> {
    switch (f.number) {
      case 1:
        return take_bytes(f, m.details);
      case 2:
        return take_bytes(f, m.signature);
      default:
        return {};
    }
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

std::expected<void, std::string> take_u32(const Field& f, std::optional<uint32_t>& slot) {
  if (auto r = check_varint(f); !r) return r;
  if (f.value > 0xFFFFFFFFu) return std::unexpected("u32 overflow in field " + std::to_string(f.number));
  slot = static_cast<uint32_t>(f.value);
  return {};
}

std::expected<void, std::string> take_u64(const Field& f, std::optional<uint64_t>& slot) {
  if (auto r = check_varint(f); !r) return r;
  slot = f.value;
  return {};
}

}  // namespace

Bytes encode(const HandshakeMsg& m) {
  WireWriter outer;
  if (m.client_hello) {
    WireWriter w;
    if (m.client_hello->ephemeral) w.bytes(1, *m.client_hello->ephemeral);
    if (m.client_hello->static_key) w.bytes(2, *m.client_hello->static_key);
    if (m.client_hello->payload) w.bytes(3, *m.client_hello->payload);
    outer.bytes(2, w.view());
  }
  if (m.server_hello) {
    WireWriter w;
    if (m.server_hello->ephemeral) w.bytes(1, *m.server_hello->ephemeral);
    if (m.server_hello->static_key) w.bytes(2, *m.server_hello->static_key);
    if (m.server_hello->payload) w.bytes(3, *m.server_hello->payload);
    outer.bytes(3, w.view());
  }
  if (m.client_finish) {
    WireWriter w;
    if (m.client_finish->static_key) w.bytes(1, *m.client_finish->static_key);
    if (m.client_finish->payload) w.bytes(2, *m.client_finish->payload);
    outer.bytes(4, w.view());
  }
  return outer.take();
}

std::expected<HandshakeMsg, std::string> decode_handshake(std::span<const uint8_t> data) {
  HandshakeMsg m;
  auto r = for_each_field(data, [&](const Field& f) -> std::expected<void, std::string> {
    if (f.number < 2 || f.number > 4) return {};
    if (auto t = expect_type(f, WireType::Bytes); !t) return t;
    if (f.number == 2) {
      auto sub = decode_client_hello(f.bytes);
      if (!sub) return std::unexpected(sub.error());
      m.client_hello = std::move(*sub);
    } else if (f.number == 3) {
      auto sub = decode_server_hello(f.bytes);
      if (!sub) return std::unexpected(sub.error());
      m.server_hello = std::move(*sub);
    } else {
      auto sub = decode_client_finish(f.bytes);
      if (!sub) return std::unexpected(sub.error());
      m.client_finish = std::move(*sub);
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

std::expected<CertChainMsg, std::string> decode_cert_chain(std::span<const uint8_t> data) {
  CertChainMsg m;
  auto r = for_each_field(data, [&](const Field& f) -> std::expected<void, std::string> {
    if (f.number != 1 && f.number != 2) return {};
    if (auto t = expect_type(f, WireType::Bytes); !t) return t;
    auto cert = decode_certificate(f.bytes);
    if (!cert) return std::unexpected(cert.error());
    (f.number == 1 ? m.leaf : m.intermediate) = std::move(*cert);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

std::expected<DetailsMsg, std::string> decode_details(std::span<const uint8_t> data) {
  DetailsMsg m;
  auto r = for_each_field(data, [&](const Field& f) -> std::expected<void, std::string> {
    switch (f.number) {
      case 1:
        return take_u32(f, m.serial);
      case 2:
        return take_u32(f, m.issuer_serial);
      case 3:
        return take_bytes(f, m.key);
      case 4:
        return take_u64(f, m.not_before);
      case 5:
        return take_u64(f, m.not_after);
      default:
        return {};
    }
  });
  if (!r) return std::unexpected(r.error());
  return m;
}

}  // namespace zadazi::noise_internal
