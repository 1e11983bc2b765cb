// Stored sender-key, pre-key and signed pre-key records.
#include "internal/prim.h"
#include "internal/stored.h"

namespace zadazi::libsignal::engine {

namespace {

using namespace codec_internal;
using protocol::put_varint;
using protocol::varint_len;


// ---- a sender-key state: its chain, its signing key and its stored message keys, each a record of its own

struct SenderStateRead {
  SenderKeyState state;
  Fields chain;    // field 2
  Fields signing;  // field 3
  std::shared_ptr<SenderMessageKeyList> keys;
};

template <auto Member, auto Read>
Step state_field(SenderStateRead& r, const FieldValue& v) {
  return assign<SenderKeyState, Member, Read>(r.state, v);
}

constexpr Rule<SenderMessageKey> kSenderMessageKeyRules[] = {
    {1, Take::Optional, &assign<SenderMessageKey, &SenderMessageKey::iteration, &as_u32>},
    {2, Take::Required, &assign<SenderMessageKey, &SenderMessageKey::seed, &as_key32>},
};

Step read_sender_message_key(SenderStateRead& r, const FieldValue& v) {
  TRY_ASSIGN(fields, as_record(v));
  SenderMessageKey key;
  TRY(read_stored(fields, key, kSenderMessageKeyRules));
  if (!r.keys) r.keys = std::make_shared<SenderMessageKeyList>();
  r.keys->push_back(std::move(key));
  return {};
}

// A signing private key of another length than 32 is left out.
Step read_signing_private(SenderStateRead& r, const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  if (b.size() == 32) r.state.signing_private = Secret32(b);
  return {};
}

constexpr Rule<SenderStateRead> kSenderStateRules[] = {
    {2, Take::Required, &assign<SenderStateRead, &SenderStateRead::chain, &as_record>},
    {3, Take::Required, &assign<SenderStateRead, &SenderStateRead::signing, &as_record>},
    {4, Take::Each, &read_sender_message_key},
    {1, Take::Optional, &state_field<&SenderKeyState::chain_id, &as_u32>},
};

constexpr Rule<SenderStateRead> kSenderChainRules[] = {
    {1, Take::Optional, &state_field<&SenderKeyState::iteration, &as_u32>},
    {2, Take::Required, &state_field<&SenderKeyState::chain_key, &as_key32>},
};

constexpr Rule<SenderStateRead> kSigningKeyRules[] = {
    {1, Take::Required, &state_field<&SenderKeyState::signing_public, &as_public_key>},
    {2, Take::Optional, &read_signing_private},
};

std::expected<SenderKeyState, EngineError> decode_sender_key_state(ByteView bytes) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  SenderStateRead r;
  TRY(read_stored(fields, r, kSenderStateRules));
  r.state.message_keys = std::move(r.keys);
  TRY(read_stored(r.chain, r, kSenderChainRules));
  TRY(read_stored(r.signing, r, kSigningKeyRules));
  return std::move(r.state);
}

// ---- a sender-key record: up to five states and the recovery policy, read in the order they are stored

struct SenderRecordRead {
  SenderKeyRecord record;
  bool policy_seen = false;
};

// States past the fifth are dropped unread.
Step read_sender_state(SenderRecordRead& r, const FieldValue& v) {
  if (r.record.states.size() == kMaxSenderStates) return {};
  TRY_ASSIGN(b, as_bytes(v));
  TRY_ASSIGN(state, decode_sender_key_state(b));
  r.record.states.push_back(std::move(state));
  return {};
}

Step read_recovery_policy(SenderRecordRead& r, const FieldValue& v) {
  if (r.policy_seen) return std::unexpected(EngineError::encoding("duplicate sender-key recovery policy"));
  r.policy_seen = true;
  TRY_ASSIGN(policy, as_u32(v));
  if (policy > 1) return std::unexpected(EngineError::encoding("invalid sender-key recovery policy"));
  r.record.recovery_policy = policy == 1;
  return {};
}

constexpr Rule<SenderRecordRead> kSenderRecordRules[] = {
    {1, Take::Each, &read_sender_state},
    {102, Take::Each, &read_recovery_policy},
};

// ---- pre-key records: an id and a key pair; a signed one also carries its signature and a time

struct PreKeyRead {
  std::uint32_t id = 0;
  Key32 public_key{};
  Secret32 private_key;
  std::array<std::uint8_t, 64> signature{};
  std::uint64_t timestamp = 0;

  [[nodiscard]] KeyPair key_pair() const {
    return KeyPair{curve::PublicKey(public_key), curve::PrivateKey(private_key.span())};
  }
};

Step read_timestamp(PreKeyRead& r, const FieldValue& v) {
  if (v.kind != FieldValue::Kind::Fixed64) return std::unexpected(EngineError::encoding("timestamp must be fixed64"));
  r.timestamp = v.value;
  return {};
}

Step read_signature(PreKeyRead& r, const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  if (b.size() != 64) return std::unexpected(EngineError::encoding("invalid byte length"));
  std::copy(b.begin(), b.end(), r.signature.begin());
  return {};
}

constexpr Rule<PreKeyRead> kPreKeyRules[] = {
    {1, Take::Optional, &assign<PreKeyRead, &PreKeyRead::id, &as_u32>},
    {2, Take::Required, &assign<PreKeyRead, &PreKeyRead::public_key, &as_public_key>},
    {3, Take::Required, &assign<PreKeyRead, &PreKeyRead::private_key, &as_key32>},
};

constexpr Rule<PreKeyRead> kSignedPreKeyRules[] = {
    {5, Take::Optional, &read_timestamp},
    {1, Take::Optional, &assign<PreKeyRead, &PreKeyRead::id, &as_u32>},
    {2, Take::Required, &assign<PreKeyRead, &PreKeyRead::public_key, &as_public_key>},
    {3, Take::Required, &assign<PreKeyRead, &PreKeyRead::private_key, &as_key32>},
    {4, Take::Required, &read_signature},
};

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

}  // namespace

std::expected<SenderKeyRecord, EngineError> decode_sender_key_record(
    ByteView bytes, const std::optional<ReservationToken>& loader_token) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  TRY_ASSIGN(res, read_reservation(fields, loader_token));
  SenderRecordRead read;
  SenderKeyRecord& r = read.record;
  r.reservation_ceiling = res.ceiling;
  r.reservation_token = res.token;
  r.reservation_confirmed = res.confirmed;
  TRY(read_in_order(fields, read, kSenderRecordRules));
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
  return std::move(r);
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
  PreKeyRead r;
  TRY(read_stored(fields, r, kPreKeyRules));
  return PreKeyRecord{r.id, r.key_pair()};
}

std::expected<SignedPreKeyRecord, EngineError> decode_signed_pre_key_record(ByteView bytes) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  PreKeyRead r;
  TRY(read_stored(fields, r, kSignedPreKeyRules));
  return SignedPreKeyRecord{r.id, r.key_pair(), r.signature, r.timestamp};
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
