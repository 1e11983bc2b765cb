#include "velmora_test/noise/responder.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <map>

#include "zadazi/libsignal/curve/keys.h"

namespace velmora_test::noise {

namespace {

Key sha256(const Bytes& a, const Bytes& b = {}) {
  Key out{};
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Key hmac(const Key& key, const Bytes& msg) {
  Key out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), 32, msg.data(), msg.size(), out.data(), &len);
  return out;
}

Bytes b(const Key& k) { return Bytes(k.begin(), k.end()); }

std::pair<Key, Key> hkdf2(const Key& ck, const Bytes& ikm) {
  const Key temp = hmac(ck, ikm);
  const Key o1 = hmac(temp, Bytes{1});
  Bytes m2 = b(o1);
  m2.push_back(2);
  return {o1, hmac(temp, m2)};
}

Key dh(const Key& priv, const Key& pub) {
  Key out{};
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
  size_t len = 32;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, p);
  EVP_PKEY_derive(ctx, out.data(), &len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(p);
  EVP_PKEY_free(a);
  return out;
}

std::array<uint8_t, 12> nonce_of(uint64_t n) {
  std::array<uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return iv;
}

Bytes seal_ad(const Key& key, uint64_t n, const Bytes& ad, const Bytes& plain) {
  Bytes out(plain.size() + 16);
  auto iv = nonce_of(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::optional<Bytes> open_ad(const Key& key, uint64_t n, const Bytes& ad, const Bytes& sealed) {
  if (sealed.size() < 16) return std::nullopt;
  Bytes out(sealed.size() - 16);
  Bytes tag(sealed.end() - 16, sealed.end());
  auto iv = nonce_of(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
  if (!ad.empty()) EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(out.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  const bool ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Protobuf, the few shapes needed here.
void varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}
void field(Bytes& out, uint32_t number, const Bytes& value) {
  varint(out, uint64_t{number} << 3 | 2);
  varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}
void vfield(Bytes& out, uint32_t number, uint64_t value) {
  varint(out, uint64_t{number} << 3);
  varint(out, value);
}

// Length-delimited fields of one message by number (the last occurrence).
std::map<uint32_t, Bytes> fields_of(const Bytes& in) {
  std::map<uint32_t, Bytes> out;
  size_t i = 0;
  auto read_varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; i < in.size() && shift < 64; shift += 7) {
      const uint8_t c = in[i++];
      v |= uint64_t{c & 0x7Fu} << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  };
  while (i < in.size()) {
    uint64_t tag = 0, len = 0;
    if (!read_varint(tag)) break;
    if ((tag & 7) == 0) {
      if (!read_varint(len)) break;
      continue;
    }
    if ((tag & 7) != 2 || !read_varint(len) || len > in.size() - i) break;
    out[static_cast<uint32_t>(tag >> 3)] =
        Bytes(in.begin() + static_cast<ptrdiff_t>(i), in.begin() + static_cast<ptrdiff_t>(i + len));
    i += len;
  }
  return out;
}

Key key_of(const Bytes& v) {
  Key k{};
  if (v.size() == 32) std::memcpy(k.data(), v.data(), 32);
  return k;
}

Bytes details_of(const CertPlan& c) {
  Bytes out;
  if (c.serial) vfield(out, 1, *c.serial);
  if (c.issuer_serial) vfield(out, 2, *c.issuer_serial);
  if (c.key) field(out, 3, *c.key);
  if (c.not_before) vfield(out, 4, *c.not_before);
  if (c.not_after) vfield(out, 5, *c.not_after);
  out.insert(out.end(), c.extra.begin(), c.extra.end());
  return out;
}

Bytes sign(const KeyPair& signer, const Bytes& message) {
  auto expanded = zadazi::libsignal::curve::ExpandedSigningKey::from_private(signer.private_key);
  std::array<uint8_t, 64> nonce{};
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i * 7 + 1);
  auto sig = expanded.sign_with_nonce(message, nonce);
  return Bytes(sig.begin(), sig.end());
}

}  // namespace

KeyPair KeyPair::from_seed(uint8_t seed) {
  KeyPair k;
  for (size_t i = 0; i < 32; ++i) k.private_key[i] = static_cast<uint8_t>(seed * 31 + i);
  k.private_key[0] &= 248;
  k.private_key[31] &= 127;
  k.private_key[31] |= 64;
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.private_key.data(), 32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(p, k.public_key.data(), &len);
  EVP_PKEY_free(p);
  return k;
}

ChainPlan valid_chain(const KeyPair& intermediate, const Key& server_static, uint32_t root_serial) {
  ChainPlan plan;
  plan.intermediate = CertPlan{7, root_serial, b(intermediate.public_key), 1000, 2000, {}};
  plan.leaf = CertPlan{8, 7, b(server_static), 1000, 2000, {}};
  return plan;
}

Bytes encode_chain(const ChainPlan& plan, const KeyPair& root, const KeyPair& intermediate) {
  auto cert = [](const std::optional<Bytes>& details, const std::optional<Bytes>& signature) {
    Bytes out;
    if (details) field(out, 1, *details);
    if (signature) field(out, 2, *signature);
    return out;
  };
  Bytes chain;
  if (plan.leaf) {
    const Bytes d = details_of(*plan.leaf);
    std::optional<Bytes> sig;
    if (plan.sign_leaf) {
      sig = sign(intermediate, d);
      if (plan.corrupt_leaf_signature) (*sig)[10] ^= 1;
    }
    field(chain, 1, cert(plan.omit_leaf_details ? std::nullopt : std::optional<Bytes>(d), sig));
  }
  if (plan.intermediate) {
    const Bytes d = details_of(*plan.intermediate);
    std::optional<Bytes> sig;
    if (plan.sign_intermediate) {
      sig = sign(root, d);
      if (plan.intermediate_signature_length) sig->resize(*plan.intermediate_signature_length, 0);
    }
    field(chain, 2, cert(plan.omit_intermediate_details ? std::nullopt : std::optional<Bytes>(d), sig));
  }
  return chain;
}

Responder::Responder(KeyPair static_key, Bytes prologue, std::optional<KeyPair> ephemeral)
    : s_(static_key), e_(ephemeral ? *ephemeral : KeyPair::from_seed(99)), prologue_(std::move(prologue)) {}

void Responder::start(const char* name) {
  const Bytes n(name, name + std::strlen(name));
  Key v{};
  if (n.size() <= 32) {
    std::memcpy(v.data(), n.data(), n.size());
  } else {
    v = sha256(n);
  }
  st_ = State{v, v, v, 0};
  hash(prologue_);
}

void Responder::hash(const Bytes& data) { st_.h = sha256(b(st_.h), data); }

void Responder::key(const Key& shared) {
  auto [ck, k] = hkdf2(st_.ck, b(shared));
  st_.ck = ck;
  st_.k = k;
  st_.n = 0;
}

Bytes Responder::seal(const Bytes& plain) {
  Bytes c = seal_ad(st_.k, st_.n++, b(st_.h), plain);
  hash(c);
  return c;
}

std::optional<Bytes> Responder::open(const Bytes& sealed) {
  auto p = open_ad(st_.k, st_.n++, b(st_.h), sealed);
  if (p) hash(sealed);
  return p;
}

Bytes Responder::server_hello(const Bytes& re, const Bytes& chain, const ServerHelloFaults& f) {
  re_ = key_of(re);
  hash(b(e_.public_key));
  key(dh(e_.private_key, re_));
  Bytes st = seal(f.static_plaintext ? *f.static_plaintext : b(s_.public_key));
  if (f.tamper_static) st[0] ^= 1;
  key(dh(s_.private_key, re_));
  Bytes payload = seal(chain);
  if (!f.raw.empty()) return f.raw;
  Bytes hello;
  Bytes eph = b(e_.public_key);
  if (f.ephemeral_length) eph.resize(*f.ephemeral_length, 0);
  if (!f.omit_ephemeral) field(hello, 1, eph);
  if (!f.omit_static) field(hello, 2, st);
  if (!f.omit_payload) field(hello, 3, payload);
  Bytes envelope;
  if (!f.omit_server_hello) field(envelope, 3, hello);
  return envelope;
}

Bytes Responder::xx_reply(const Bytes& client_hello, const Bytes& chain, const ServerHelloFaults& faults) {
  start("Noise_XX_25519_AESGCM_SHA256");
  const Bytes re = fields_of(fields_of(client_hello)[2])[1];
  hash(re);  // the service mixes nothing more for the first message
  return server_hello(re, chain, faults);
}

std::optional<Bytes> Responder::ik_accept(const Bytes& client_hello, const Bytes& payload) {
  start("Noise_IK_25519_AESGCM_SHA256");
  hash(b(s_.public_key));
  auto hello = fields_of(fields_of(client_hello)[2]);
  const Key re = key_of(hello[1]);
  hash(hello[1]);
  key(dh(s_.private_key, re));
  auto rs = open(hello[2]);
  if (!rs || rs->size() != 32) return std::nullopt;
  client_static_ = key_of(*rs);
  key(dh(s_.private_key, client_static_));
  auto p = open(hello[3]);
  if (!p) return std::nullopt;
  client_payload_ = *p;
  hash(b(e_.public_key));
  key(dh(e_.private_key, re));
  key(dh(e_.private_key, client_static_));
  Bytes cp = seal(payload);
  Bytes sh;
  field(sh, 1, b(e_.public_key));
  field(sh, 3, cp);
  Bytes envelope;
  field(envelope, 3, sh);
  return envelope;
}

Bytes Responder::ik_refuse(const Bytes& client_hello, const Bytes& chain, const ServerHelloFaults& faults) {
  start("Noise_XXfallback_25519_AESGCM_SHA256");
  const Bytes re = fields_of(fields_of(client_hello)[2])[1];
  hash(re);
  return server_hello(re, chain, faults);
}

bool Responder::read_client_finish(const Bytes& client_finish) {
  auto finish = fields_of(fields_of(client_finish)[4]);
  auto rs = open(finish[1]);
  if (!rs || rs->size() != 32) return false;
  client_static_ = key_of(*rs);
  key(dh(e_.private_key, client_static_));
  auto p = open(finish[2]);
  if (!p) return false;
  client_payload_ = *p;
  return true;
}

std::pair<Key, Key> Responder::transport_keys() const { return hkdf2(st_.ck, {}); }

Bytes gcm_seal(const Key& key, uint64_t counter, const Bytes& plain) { return seal_ad(key, counter, {}, plain); }

std::optional<Bytes> gcm_open(const Key& key, uint64_t counter, const Bytes& sealed) {
  return open_ad(key, counter, {}, sealed);
}

}  // namespace velmora_test::noise
