#include "velmora_test/chat_server/noise_responder.h"

#include <cstring>

#include "velmora_test_pb/handshake.pb.h"

namespace velmora_test::chat_server {

namespace {

constexpr std::string_view kXx = "Noise_XX_25519_AESGCM_SHA256";
constexpr std::string_view kIk = "Noise_IK_25519_AESGCM_SHA256";
constexpr std::string_view kFallback = "Noise_XXfallback_25519_AESGCM_SHA256";

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string as_string(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// The handshake hash, chaining key and cipher key with its nonce, as the Noise framework defines them.
class Symmetric {
 public:
  void initialize(std::string_view name) {
    Key32 v{};
    if (name.size() <= 32) {
      std::memcpy(v.data(), name.data(), name.size());
    } else {
      v = sha256(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    }
    h_ = v;
    ck_ = Secret32(v);
    k_ = Secret32(v);
    n_ = 0;
    mix_hash(kConnectionHeader);
  }
  void mix_hash(std::span<const std::uint8_t> data) { h_ = sha256(h_, data); }
  // False for a low-order peer key.
  bool mix_key(const Secret32& priv, std::span<const std::uint8_t, 32> pub) {
    auto shared = x25519(priv, pub);
    if (!shared) return false;
    auto [ck, k] = hkdf2(ck_.span(), shared->span());
    ck_ = ck;
    k_ = k;
    n_ = 0;
    return true;
  }
  Bytes encrypt_and_hash(std::span<const std::uint8_t> plain) {
    Bytes c = gcm_seal(k_.span(), n_++, h_, plain);
    mix_hash(c);
    return c;
  }
  std::optional<Bytes> decrypt_and_hash(std::span<const std::uint8_t> sealed) {
    auto p = gcm_open(k_.span(), n_++, h_, sealed);
    if (p) mix_hash(sealed);
    return p;
  }
  std::pair<Secret32, Secret32> split() const { return hkdf2(ck_.span(), {}); }

 private:
  Key32 h_{};
  Secret32 ck_;
  Secret32 k_;
  std::uint64_t n_ = 0;
};

std::expected<velmora_test_pb::HandshakeMessage, std::string> parse(std::span<const std::uint8_t> message,
                                                                    const char* what) {
  velmora_test_pb::HandshakeMessage msg;
  if (!msg.ParseFromArray(message.data(), static_cast<int>(message.size())))
    return std::unexpected(std::string(what) + " does not decode");
  return msg;
}

std::optional<Key32> key32(const std::string& s) {
  if (s.size() != 32) return std::nullopt;
  Key32 k{};
  std::memcpy(k.data(), s.data(), 32);
  return k;
}

}  // namespace

std::string_view pattern_name(Pattern p) {
  switch (p) {
    case Pattern::XX:
      return "XX";
    case Pattern::IK:
      return "IK";
    case Pattern::XXFallback:
      return "XXfallback";
  }
  return "?";
}

struct NoiseResponder::Impl {
  ServerKeys keys;  // a copy: rotation elsewhere never changes a handshake under way
  HandshakePolicy policy;
  HelloFaults faults;
  KeyPair e = KeyPair::generate();
  Symmetric sym;
  Pattern pattern = Pattern::XX;
  bool expects_finish = false;
  bool done = false;
  Key32 re{};
  Key32 client_static{};
  Bytes client_payload;

  std::shared_ptr<const Bytes> signed_chain;

  Impl(ServerKeys k, HandshakePolicy p, HelloFaults f, std::shared_ptr<const Bytes> chain)
      : keys(std::move(k)), policy(p), faults(std::move(f)), signed_chain(std::move(chain)) {}

  Bytes chain() const {
    if (signed_chain && faults.chain == ChainFaults{}) return *signed_chain;
    return encode_chain(keys, faults.chain);
  }

  // Message 2 of XX and XXfallback: e, ee, s, es, and the chain as payload.
  std::expected<Bytes, std::string> full_reply() {
    sym.mix_hash(e.public_key);
    if (!sym.mix_key(e.private_key, re)) return std::unexpected("client ephemeral key is of low order");
    Bytes encrypted_static = sym.encrypt_and_hash(keys.static_key.public_key);
    if (faults.tamper_static) encrypted_static[0] ^= 0x01;
    if (!sym.mix_key(keys.static_key.private_key, re)) return std::unexpected("client ephemeral key is of low order");
    Bytes encrypted_chain = sym.encrypt_and_hash(chain());
    if (faults.tamper_payload) encrypted_chain[0] ^= 0x01;
    expects_finish = true;
    if (faults.raw_reply) return *faults.raw_reply;

    velmora_test_pb::HandshakeMessage msg;
    if (!faults.omit_server_hello) {
      auto* hello = msg.mutable_server_hello();
      Bytes eph(e.public_key.begin(), e.public_key.end());
      if (faults.ephemeral_length) eph.resize(*faults.ephemeral_length, 0);
      if (!faults.omit_ephemeral) hello->set_ephemeral(as_string(eph));
      if (!faults.omit_static) hello->set_encrypted_static(as_string(encrypted_static));
      if (!faults.omit_payload) hello->set_payload(as_string(encrypted_chain));
    }
    const std::string out = msg.SerializeAsString();
    return Bytes(out.begin(), out.end());
  }

  // IK, responder side: decrypts the hello under our static key; false when it was meant for another key.
  bool try_ik(const velmora_test_pb::ClientHello& hello) {
    Symmetric attempt;
    attempt.initialize(kIk);
    attempt.mix_hash(keys.static_key.public_key);
    attempt.mix_hash(re);
    if (!attempt.mix_key(keys.static_key.private_key, re)) return false;
    auto rs = attempt.decrypt_and_hash(span_of(hello.encrypted_static()));
    if (!rs || rs->size() != 32) return false;
    Key32 s{};
    std::memcpy(s.data(), rs->data(), 32);
    if (!attempt.mix_key(keys.static_key.private_key, s)) return false;
    auto payload = attempt.decrypt_and_hash(span_of(hello.payload()));
    if (!payload) return false;
    client_static = s;
    client_payload = std::move(*payload);
    sym = attempt;
    return true;
  }
};

NoiseResponder::NoiseResponder(ServerKeys keys, HandshakePolicy policy, HelloFaults faults,
                               std::shared_ptr<const Bytes> signed_chain)
    : impl_(std::make_unique<Impl>(std::move(keys), policy, std::move(faults), std::move(signed_chain))) {}
NoiseResponder::~NoiseResponder() = default;
NoiseResponder::NoiseResponder(NoiseResponder&&) noexcept = default;
NoiseResponder& NoiseResponder::operator=(NoiseResponder&&) noexcept = default;

std::expected<Bytes, std::string> NoiseResponder::read_client_hello(std::span<const std::uint8_t> message) {
  Impl& s = *impl_;
  auto msg = parse(message, "client hello");
  if (!msg) return std::unexpected(msg.error());
  if (!msg->has_client_hello()) return std::unexpected("handshake message holds no client hello");
  const auto& hello = msg->client_hello();
  auto re = key32(hello.ephemeral());
  if (!re) return std::unexpected("client ephemeral key is not 32 bytes");
  s.re = *re;

  if (hello.has_encrypted_static() || hello.has_payload()) {
    if (s.policy.accept_ik && s.try_ik(hello)) {
      s.pattern = Pattern::IK;
      // e, ee, se; the payload only proves the service holds the key, so it is empty.
      s.sym.mix_hash(s.e.public_key);
      if (!s.sym.mix_key(s.e.private_key, s.re) || !s.sym.mix_key(s.e.private_key, s.client_static))
        return std::unexpected("client key is of low order");
      Bytes payload = s.sym.encrypt_and_hash({});
      s.done = true;
      if (s.faults.raw_reply) return *s.faults.raw_reply;
      velmora_test_pb::HandshakeMessage reply;
      auto* sh = reply.mutable_server_hello();
      sh->set_ephemeral(as_string(s.e.public_key));
      sh->set_payload(as_string(payload));
      const std::string out = reply.SerializeAsString();
      return Bytes(out.begin(), out.end());
    }
    s.pattern = Pattern::XXFallback;
    s.sym.initialize(kFallback);
  } else {
    s.pattern = Pattern::XX;
    s.sym.initialize(kXx);
  }
  // Nothing but the client's ephemeral key is mixed for message 1.
  s.sym.mix_hash(s.re);
  return s.full_reply();
}

bool NoiseResponder::expects_finish() const { return impl_->expects_finish && !impl_->done; }

std::expected<void, std::string> NoiseResponder::read_client_finish(std::span<const std::uint8_t> message) {
  Impl& s = *impl_;
  auto msg = parse(message, "client finish");
  if (!msg) return std::unexpected(msg.error());
  if (!msg->has_client_finish()) return std::unexpected("handshake message holds no client finish");
  const auto& finish = msg->client_finish();
  auto rs = s.sym.decrypt_and_hash(span_of(finish.encrypted_static()));
  if (!rs) return std::unexpected("client static key does not decrypt");
  if (rs->size() != 32) return std::unexpected("client static key is not 32 bytes");
  std::memcpy(s.client_static.data(), rs->data(), 32);
  if (!s.sym.mix_key(s.e.private_key, s.client_static)) return std::unexpected("client static key is of low order");
  auto payload = s.sym.decrypt_and_hash(span_of(finish.payload()));
  if (!payload) return std::unexpected("client payload does not decrypt");
  s.client_payload = std::move(*payload);
  s.done = true;
  return {};
}

Pattern NoiseResponder::pattern() const { return impl_->pattern; }
const Key32& NoiseResponder::client_static() const { return impl_->client_static; }
const Bytes& NoiseResponder::client_payload() const { return impl_->client_payload; }
std::pair<Secret32, Secret32> NoiseResponder::transport_keys() const { return impl_->sym.split(); }

}  // namespace velmora_test::chat_server
