// Stored sender-key, pre-key and signed pre-key records.
#include "internal/prim.h"
#include "internal/stored.h"

namespace zadazi::libsignal::engine {

namespace {

using namespace codec_internal;
using K = protocol::FieldValue::Kind;
using protocol::put_varint;
using protocol::varint_len;

std::expected<Fields, EngineError> nested(const StoredField* f) {
  if (!f) return std::unexpected(missing());
  TRY_ASSIGN(b, as_bytes(*f));
  return parse_stored_fields(b);
}

std::expected<SenderKeyState, EngineError> decode_sender_key_state(ByteView bytes) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  TRY_ASSIGN(chain, nested(last(fields, 2)));
  TRY_ASSIGN(signing, nested(last(fields, 3)));
  SenderKeyState s;
  std::shared_ptr<SenderMessageKeyList> keys;
  for (const auto& f : fields) {
    if (f.number != 4) continue;
    TRY_ASSIGN(b, as_bytes(f));
    TRY_ASSIGN(kf, parse_stored_fields(b));
    SenderMessageKey k;
    TRY_ASSIGN(it, read_optional_u32(kf, 1));
    if (it) k.iteration = *it;
    TRY_ASSIGN(sd, read_required(kf, 2, as_key32));
    k.seed = sd;
    if (!keys) keys = std::make_shared<SenderMessageKeyList>();
    keys->push_back(std::move(k));
  }
  s.message_keys = std::move(keys);
  TRY_ASSIGN(id, read_optional_u32(fields, 1));
  if (id) s.chain_id = *id;
  TRY_ASSIGN(it, read_optional_u32(chain, 1));
  if (it) s.iteration = *it;
  TRY_ASSIGN(key, read_required(chain, 2, as_key32));
  s.chain_key = key;
  TRY_ASSIGN(pk, read_required(signing, 1, as_public_key));
  s.signing_public = pk;
  if (const auto* f = last(signing, 2)) {
    TRY_ASSIGN(b, as_bytes(*f));
    if (b.size() == 32) s.signing_private = Secret32(b);
  }
  return s;
}

std::size_t sender_key_state_len(const SenderKeyState& s) {
  std::size_t n = 1 + varint_len(s.chain_id);
  n += field_len(1 + varint_len(s.iteration) + 34);
  n += field_len(35 + (s.signing_private ? 34 : 0));
  if (s.message_keys)
    for (const auto& k : *s.message_keys) n += field_len(1 + varint_len(k.iteration) + 34);
  return n;
}

void put_bytes(std::vector<std::uint8_t>& out, std::uint8_t tag, ByteView b) {
  put_tag_len(out, tag, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

std::expected<KeyPair, EngineError> read_pair(const Fields& fields) {
  TRY_ASSIGN(pk, read_required(fields, 2, as_public_key));
  TRY_ASSIGN(sk, read_required(fields, 3, as_key32));
  return KeyPair{curve::PublicKey(pk), curve::PrivateKey(sk.span())};
}

}  // namespace

std::expected<SenderKeyRecord, EngineError> decode_sender_key_record(
    ByteView bytes, const std::optional<ReservationToken>& loader_token) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  TRY_ASSIGN(res, read_reservation(fields, loader_token));
  SenderKeyRecord r;
  r.reservation_ceiling = res.ceiling;
  r.reservation_token = res.token;
  r.reservation_confirmed = res.confirmed;
  bool policy_seen = false;
  for (const auto& f : fields) {
    if (f.number == 1) {
      if (r.states.size() == kMaxSenderStates) continue;
      TRY_ASSIGN(b, as_bytes(f));
      TRY_ASSIGN(s, decode_sender_key_state(b));
      r.states.push_back(std::move(s));
    } else if (f.number == 102) {
      if (policy_seen) return std::unexpected(EngineError::encoding("duplicate sender-key recovery policy"));
      policy_seen = true;
      TRY_ASSIGN(v, as_u32(f));
      if (v > 1) return std::unexpected(EngineError::encoding("invalid sender-key recovery policy"));
      r.recovery_policy = v == 1;
    }
  }
  if (!r.reservation_confirmed && !r.states.empty() && r.reservation_ceiling) {
    auto& s = r.states.front();
    const std::uint32_t c = *r.reservation_ceiling;
    const std::uint32_t gap = s.iteration < c ? c - s.iteration : 0;
    if (gap > kMaxReservationBurn)
      return std::unexpected(EngineError::encoding("sender reservation burn exceeds limit"));
    while (s.iteration < c) {
      s.chain_key = prim_internal::chain_key_next(s.chain_key);
      ++s.iteration;
    }
    r.reservation_token.reset();
  }
  return r;
}

std::vector<std::uint8_t> encode_sender_key_record(const SenderKeyRecord& r,
                                                   const std::optional<ReservationToken>& writer_token) {
  std::size_t total =
      reservation_fields_len(r.reservation_ceiling, r.reservation_token, writer_token) + (r.recovery_policy ? 3 : 0);
  for (const auto& s : r.states) total += field_len(sender_key_state_len(s));
  std::vector<std::uint8_t> out;
  out.reserve(total);
  for (const auto& s : r.states) {
    put_tag_len(out, 0x0A, sender_key_state_len(s));
    out.push_back(0x08);
    put_varint(out, s.chain_id);
    put_tag_len(out, 0x12, 1 + varint_len(s.iteration) + 34);
    out.push_back(0x08);
    put_varint(out, s.iteration);
    put_bytes(out, 0x12, s.chain_key.view());
    put_tag_len(out, 0x1A, 35 + (s.signing_private ? 34 : 0));
    out.push_back(0x0A);
    out.push_back(0x21);
    protocol::put_public_key(out, s.signing_public);
    if (s.signing_private) put_bytes(out, 0x12, s.signing_private->view());
    if (s.message_keys) {
      for (const auto& k : *s.message_keys) {
        put_tag_len(out, 0x22, 1 + varint_len(k.iteration) + 34);
        out.push_back(0x08);
        put_varint(out, k.iteration);
        put_bytes(out, 0x12, k.seed.view());
      }
    }
  }
  encode_reservation_fields(out, r.reservation_ceiling, r.reservation_token, writer_token);
  if (r.recovery_policy) {
    out.push_back(0xB0);
    out.push_back(0x06);
    out.push_back(0x01);
  }
  return out;
}

std::expected<PreKeyRecord, EngineError> decode_pre_key_record(ByteView bytes) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  PreKeyRecord r;
  TRY_ASSIGN(id, read_optional_u32(fields, 1));
  if (id) r.id = *id;
  TRY_ASSIGN(kp, read_pair(fields));
  r.key_pair = std::move(kp);
  return r;
}

std::expected<SignedPreKeyRecord, EngineError> decode_signed_pre_key_record(ByteView bytes) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  SignedPreKeyRecord r;
  if (const auto* f = last(fields, 5)) {
    if (f->value.kind != K::Fixed64) return std::unexpected(EngineError::encoding("timestamp must be fixed64"));
    r.timestamp = f->value.value;
  }
  TRY_ASSIGN(id, read_optional_u32(fields, 1));
  if (id) r.id = *id;
  TRY_ASSIGN(kp, read_pair(fields));
  r.key_pair = std::move(kp);
  TRY_ASSIGN(b, read_required(fields, 4, as_bytes));
  if (b.size() != 64) return std::unexpected(EngineError::encoding("invalid byte length"));
  std::copy(b.begin(), b.end(), r.signature.begin());
  return r;
}

std::vector<std::uint8_t> serialize_pre_key_record(const PreKeyRecord& r) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + varint_len(r.id) + 68);
  out.push_back(0x08);
  put_varint(out, r.id);
  put_bytes(out, 0x12, r.key_pair.public_key);
  put_bytes(out, 0x1A, r.key_pair.private_key.bytes().view());
  return out;
}

std::vector<std::uint8_t> serialize_signed_pre_key_record(const SignedPreKeyRecord& r) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + varint_len(r.id) + 68 + 66 + 9);
  out.push_back(0x08);
  put_varint(out, r.id);
  put_bytes(out, 0x12, r.key_pair.public_key);
  put_bytes(out, 0x1A, r.key_pair.private_key.bytes().view());
  put_bytes(out, 0x22, r.signature);
  out.push_back(0x29);
  message_schema::put_fixed64(out, r.timestamp);
  return out;
}

}  // namespace zadazi::libsignal::engine
