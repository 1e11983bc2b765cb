#include "zadazi/noise/handshake.h"

#include <cstring>

#include "internal/messages.h"
#include "zadazi/base/try.h"

namespace zadazi::noise {

namespace ms = message_schema;
using noise_internal::bytes_of;
using noise_internal::decode_handshake;
using noise_internal::field_of;

namespace {

template <typename T>
std::unexpected<HandshakeError> fail(T&& e) {
  return std::unexpected(HandshakeError(std::forward<T>(e)));
}

// The decoding and shape checks shared by every pattern; the caller decides how errors are wrapped.
std::expected<ms::ServerHello, HandshakeError> parse_server_hello(std::span<const uint8_t> reply) {
  TRY_ASSIGN_WITH(msg, decode_handshake(reply), HandshakeError::proto_decode);
  if (!msg.server_hello) return fail(HandshakeError::incomplete());
  const auto& hello = *msg.server_hello;
  if (hello.ephemeral && hello.ephemeral->size() != 32)
    return fail(HandshakeError::invalid_length("server ephemeral key", 32, hello.ephemeral->size()));
  return std::move(*msg.server_hello);
}

}  // namespace

// ---- XX ---------------------------------------------------------------------------------------------

XxHandshake::XxHandshake(SymmetricState st, KeyPair e, KeyPair s, std::vector<uint8_t> payload, CertTrust trust)
    : state_(std::move(st)), e_(std::move(e)), s_(std::move(s)), payload_(std::move(payload)), trust_(trust) {}

XxHandshake::~XxHandshake() {
  e_.private_key.wipe();
  s_.private_key.wipe();
}

XxHandshake XxHandshake::create(const KeyPair& s, std::vector<uint8_t> payload, std::span<const uint8_t> prologue,
                                CertTrust trust, std::optional<KeyPair> ephemeral) {
  auto state = SymmetricState::initialize(kXxProtocol, prologue);
  KeyPair e = ephemeral ? std::move(*ephemeral) : KeyPair::generate();
  state.mix_hash(e.public_key);
  return XxHandshake(std::move(state), std::move(e), s, std::move(payload), trust);
}

std::vector<uint8_t> XxHandshake::write_client_hello() {
  // Message 1 carries no payload and mixes nothing more into h: the service expects exactly this.
  ms::HandshakeMessage msg;
  msg.client_hello.emplace().ephemeral = field_of(e_.public_key);
  return msg.encode_to_vec();
}

std::expected<std::vector<uint8_t>, HandshakeError> XxHandshake::read_server_hello(std::span<const uint8_t> reply) {
  auto parsed = parse_server_hello(reply);
  if (parsed && (!parsed->ephemeral || !parsed->encrypted_static || !parsed->payload))
    parsed = fail(HandshakeError::incomplete());
  if (!parsed) return fail(HandshakeError::cert("Error parsing server hello: " + parsed.error().message()));
  const auto re = bytes_of(*parsed->ephemeral);

  state_.mix_hash(re);
  TRY(state_.mix_dh(e_.private_key, re));
  TRY_ASSIGN_WITH(rs, state_.decrypt_and_hash(bytes_of(*parsed->encrypted_static)), HandshakeError::from);
  if (rs.size() != 32) return fail(HandshakeError::invalid_key_length());
  TRY(state_.mix_dh(e_.private_key, rs));
  TRY_ASSIGN_WITH(chain, state_.decrypt_and_hash(bytes_of(*parsed->payload)), HandshakeError::from);
  auto cert = verify_cert_chain(chain, rs, trust_);
  if (!cert) return fail(HandshakeError::cert("Error verifying server cert: " + cert.error().message()));
  cert_ = *cert;

  TRY_ASSIGN_WITH(cs, state_.encrypt_and_hash(s_.public_key), HandshakeError::from);
  TRY(state_.mix_dh(s_.private_key, re));
  TRY_ASSIGN_WITH(cp, state_.encrypt_and_hash(payload_), HandshakeError::from);
  ms::HandshakeMessage out;
  auto& finish = out.client_finish.emplace();
  finish.encrypted_static = field_of(cs);
  finish.payload = field_of(cp);
  return out.encode_to_vec();
}

std::expected<HandshakeOutcome, HandshakeError> XxHandshake::finish() && {
  e_.private_key.wipe();
  s_.private_key.wipe();
  if (!cert_) return fail(HandshakeError::incomplete());
  auto [write, read] = state_.split();
  std::optional<VerifiedServerCert> verified;
  if (auto* v = std::get_if<VerifiedServerCert>(&*cert_)) verified = *v;
  return HandshakeOutcome{verified, std::move(write), std::move(read)};
}

// ---- IK ---------------------------------------------------------------------------------------------

IkHandshake::IkHandshake(SymmetricState st, KeyPair e, KeyPair s, std::array<uint8_t, 32> rs,
                         std::vector<uint8_t> payload)
    : state_(std::move(st)), e_(std::move(e)), s_(std::move(s)), rs_(rs), payload_(std::move(payload)) {}

IkHandshake::~IkHandshake() {
  e_.private_key.wipe();
  s_.private_key.wipe();
}

IkHandshake IkHandshake::create(const KeyPair& s, std::span<const uint8_t, 32> server_static,
                                std::vector<uint8_t> payload, std::span<const uint8_t> prologue,
                                std::optional<KeyPair> ephemeral) {
  auto state = SymmetricState::initialize(kIkProtocol, prologue);
  KeyPair e = ephemeral ? std::move(*ephemeral) : KeyPair::generate();
  std::array<uint8_t, 32> rs{};
  std::memcpy(rs.data(), server_static.data(), 32);
  return IkHandshake(std::move(state), std::move(e), s, rs, std::move(payload));
}

std::expected<std::vector<uint8_t>, HandshakeError> IkHandshake::write_client_hello() {
  state_.mix_hash(rs_);
  state_.mix_hash(e_.public_key);
  TRY(state_.mix_dh(e_.private_key, rs_));
  TRY_ASSIGN_WITH(cs, state_.encrypt_and_hash(s_.public_key), HandshakeError::from);
  TRY(state_.mix_dh(s_.private_key, rs_));
  TRY_ASSIGN_WITH(cp, state_.encrypt_and_hash(payload_), HandshakeError::from);
  ms::HandshakeMessage msg;
  auto& hello = msg.client_hello.emplace();
  hello.ephemeral = field_of(e_.public_key);
  hello.encrypted_static = field_of(cs);
  hello.payload = field_of(cp);
  return msg.encode_to_vec();
}

std::expected<std::variant<IkComplete, IkFallback>, HandshakeError> IkHandshake::read_server_hello(
    std::span<const uint8_t> reply) && {
  TRY_ASSIGN(parsed, parse_server_hello(reply));
  if (parsed.encrypted_static) {
    // The service refused the resumption and sent its own static key: go on with XXfallback.
    IkFallback fb{std::move(payload_), std::vector<uint8_t>(reply.begin(), reply.end()), e_, s_};
    e_.private_key.wipe();
    s_.private_key.wipe();
    return fb;
  }
  if (!parsed.ephemeral || !parsed.payload) return fail(HandshakeError::incomplete());
  const auto re = bytes_of(*parsed.ephemeral);
  state_.mix_hash(re);
  TRY(state_.mix_dh(e_.private_key, re));
  TRY(state_.mix_dh(s_.private_key, re));
  // The plaintext is discarded: decrypting it is what authenticates the service.
  TRY_WITH(state_.decrypt_and_hash(bytes_of(*parsed.payload)), HandshakeError::from);
  e_.private_key.wipe();
  s_.private_key.wipe();
  auto [write, read] = state_.split();
  return IkComplete{std::move(write), std::move(read)};
}

// ---- XXfallback -------------------------------------------------------------------------------------

XxFallbackHandshake::XxFallbackHandshake(XxHandshake inner, std::vector<uint8_t> reply)
    : inner_(std::move(inner)), reply_(std::move(reply)) {}

XxFallbackHandshake XxFallbackHandshake::create(IkFallback fb, std::span<const uint8_t> prologue, CertTrust trust) {
  auto state = SymmetricState::initialize(kXxFallbackProtocol, prologue);
  state.mix_hash(fb.e.public_key);
  XxHandshake inner(std::move(state), fb.e, fb.s, std::move(fb.payload), trust);
  fb.e.private_key.wipe();
  fb.s.private_key.wipe();
  return XxFallbackHandshake(std::move(inner), std::move(fb.reply));
}

std::expected<std::vector<uint8_t>, HandshakeError> XxFallbackHandshake::read_server_hello() {
  return inner_.read_server_hello(reply_);
}

std::expected<HandshakeOutcome, HandshakeError> XxFallbackHandshake::finish() && { return std::move(inner_).finish(); }

}  // namespace zadazi::noise
