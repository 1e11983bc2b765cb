#include "velmora_test/chat_server/certificates.h"

#include <chrono>

#include "velmora_test_pb/handshake.pb.h"

namespace velmora_test::chat_server {

namespace {

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes details_of(std::optional<std::uint32_t> serial, std::optional<std::uint32_t> issuer_serial, const Bytes& key,
                 const Validity& validity, const Bytes& extra) {
  velmora_test_pb::CertificateDetails d;
  if (serial) d.set_serial(*serial);
  if (issuer_serial) d.set_issuer_serial(*issuer_serial);
  d.set_key(as_string(key));
  d.set_field4(validity.not_before);
  d.set_field5(validity.not_after);
  std::string out = d.SerializeAsString();
  out.append(extra.begin(), extra.end());
  return Bytes(out.begin(), out.end());
}

}  // namespace

ServerKeys ServerKeys::generate(std::uint64_t now_unix) {
  ServerKeys k;
  k.root = KeyPair::generate();
  k.intermediate = KeyPair::generate();
  k.static_key = KeyPair::generate();
  const Validity v{now_unix - 86400, now_unix + 365 * 86400};
  k.intermediate_validity = v;
  k.leaf_validity = v;
  return k;
}

ServerKeys ServerKeys::generate() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return generate(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

void ServerKeys::rotate_static_key() { static_key = KeyPair::generate(); }

Bytes encode_chain(const ServerKeys& keys, const ChainFaults& f) {
  if (f.raw) return *f.raw;
  const Bytes intermediate_details =
      details_of(keys.intermediate_serial, f.intermediate_issuer_serial.value_or(keys.root_serial),
                 Bytes(keys.intermediate.public_key.begin(), keys.intermediate.public_key.end()),
                 f.intermediate_validity.value_or(keys.intermediate_validity), f.extra_details_fields);
  const Bytes leaf_details =
      details_of(keys.leaf_serial, f.leaf_issuer_serial.value_or(keys.intermediate_serial),
                 f.leaf_key.value_or(Bytes(keys.static_key.public_key.begin(), keys.static_key.public_key.end())),
                 f.leaf_validity.value_or(keys.leaf_validity), f.extra_details_fields);

  const KeyPair stranger = KeyPair::generate();
  auto sign = [](const KeyPair& signer, const Bytes& details, bool corrupt, std::optional<size_t> length) {
    const Signature64 s = xeddsa_sign(signer.private_key, details);
    Bytes sig(s.begin(), s.end());
    if (corrupt) sig[10] ^= 0x01;
    if (length) sig.resize(*length, 0);
    return sig;
  };

  velmora_test_pb::CertChain chain;
  if (!f.omit_leaf) {
    auto* leaf = chain.mutable_leaf();
    if (!f.omit_leaf_details) leaf->set_details(as_string(leaf_details));
    if (!f.omit_leaf_signature)
      leaf->set_signature(as_string(sign(keys.intermediate, leaf_details, f.corrupt_leaf_signature, std::nullopt)));
  }
  if (!f.omit_intermediate) {
    auto* inter = chain.mutable_intermediate();
    if (!f.omit_intermediate_details) inter->set_details(as_string(intermediate_details));
    if (!f.omit_intermediate_signature)
      inter->set_signature(
          as_string(sign(f.intermediate_signed_by_stranger ? stranger : keys.root, intermediate_details,
                         f.corrupt_intermediate_signature, f.intermediate_signature_length)));
  }
  const std::string out = chain.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

}  // namespace velmora_test::chat_server
