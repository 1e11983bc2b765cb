// Stored session records: states, chains, stored message keys and the pending pre-key.
#include "internal/prim.h"
#include "internal/stored.h"

namespace zadazi::libsignal::engine {

namespace {

using namespace codec_internal;
using protocol::put_varint;
using protocol::varint_len;


// ---- a stored message key: a counter, then the derived keys, the seed they came from, or both

struct MessageKeyRead {
  SkippedMessageKey key;
  std::optional<ByteView> parts[3];  // cipher key, MAC key, IV
  std::optional<FieldValue> seed;    // read once it is known which form the key takes
};

template <std::size_t Part>
Step read_part(MessageKeyRead& r, const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  r.parts[Part] = b;
  return {};
}

constexpr Rule<MessageKeyRead> kMessageKeyRules[] = {
    {1, Take::Optional,
     [](MessageKeyRead& r, const FieldValue& v) {
       return assign<SkippedMessageKey, &SkippedMessageKey::counter, &as_u32>(r.key, v);
     }},
    {2, Take::Optional, &read_part<0>},
    {3, Take::Optional, &read_part<1>},
    {4, Take::Optional, &read_part<2>},
    {100, Take::Optional,
     [](MessageKeyRead& r, const FieldValue& v) -> Step {
       r.seed = v;
       return {};
     }},
};

std::expected<SkippedMessageKey, EngineError> decode_message_key(ByteView bytes) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  MessageKeyRead r;
  TRY(read_stored(fields, r, kMessageKeyRules));
  const auto& [cipher, mac, iv] = r.parts;
  const bool material = cipher && mac && iv && cipher->size() == 32 && mac->size() == 32 && iv->size() == 16;
  if (material) {
    MessageKeyMaterial m{Secret32(*cipher), Secret32(*mac), Secret<16>(*iv)};
    if (r.seed && r.seed->kind == FieldValue::Kind::Bytes && r.seed->bytes.size() == 32) {
      r.key.source = std::make_shared<const SharedMaterial>(SharedMaterial{Secret32(r.seed->bytes), std::move(m)});
    } else {
      r.key.source = std::move(m);
    }
    return std::move(r.key);
  }
  if (!r.seed) return std::unexpected(reader_internal::missing());
  TRY_ASSIGN(seed, as_key32(*r.seed));
  r.key.source = SeedKey{std::move(seed)};
  return std::move(r.key);
}

// ---- a chain: its ratchet key, an optional private key, its chain key record and its stored keys

struct ChainRead {
  RatchetChain chain;
  bool sending = false;
  bool has_chain_key = false;
  Fields chain_key_record;  // field 3
  std::shared_ptr<MessageKeyStore> keys;
};

template <auto Member, auto Read>
Step chain_field(ChainRead& r, const FieldValue& v) {
  return assign<RatchetChain, Member, Read>(r.chain, v);
}

Step read_stored_key(ChainRead& r, const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  TRY_ASSIGN(key, decode_message_key(b));
  if (!r.keys) r.keys = std::make_shared<MessageKeyStore>();
  r.keys->push_back(std::move(key));
  return {};
}

// Only a sending chain keeps a private key: 32 bytes, or an empty field for none.
Step read_private_key(ChainRead& r, const FieldValue& v) {
  if (!r.sending) return {};
  TRY_ASSIGN(b, as_bytes(v));
  if (b.size() == 32) {
    r.chain.private_key = Secret32(b);
  } else if (!b.empty()) {
    return std::unexpected(EngineError::encoding("invalid byte length"));
  }
  return {};
}

constexpr Rule<ChainRead> kChainRules[] = {
    {3, Take::Optional,
     [](ChainRead& r, const FieldValue& v) {
       return assign<ChainRead, &ChainRead::chain_key_record, &as_record>(r, v);
     }},
    {4, Take::Each, &read_stored_key},
    {1, Take::Required, &chain_field<&RatchetChain::ratchet_key, &as_public_key>},
    {2, Take::Optional, &read_private_key},
};

// Inside the chain key record: the index, then the key (a chain without one is closed).
constexpr Rule<ChainRead> kChainKeyRules[] = {
    {1, Take::Optional, &chain_field<&RatchetChain::index, &as_u32>},
    {2, Take::Optional,
     [](ChainRead& r, const FieldValue& v) {
       r.has_chain_key = true;
       return chain_field<&RatchetChain::chain_key, &as_key32>(r, v);
     }},
};

constexpr Rule<ChainRead> kChainLimitRules[] = {
    {100, Take::Optional, &chain_field<&RatchetChain::stored_key_limit, &as_u32>},
};

std::expected<RatchetChain, EngineError> decode_chain(ByteView bytes, bool sending) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  ChainRead r;
  r.sending = sending;
  TRY(read_stored(fields, r, kChainRules));
  r.chain.message_keys = std::move(r.keys);
  TRY(read_stored(r.chain_key_record, r, kChainKeyRules));
  r.chain.closed = !r.has_chain_key;
  TRY(read_stored(fields, r, kChainLimitRules));
  return std::move(r.chain);
}

// ---- the data of an unanswered session opening

Step read_signed_pre_key_id(PendingPreKey& p, const FieldValue& v) {
  if (v.kind != FieldValue::Kind::Varint) return std::unexpected(EngineError::encoding("signed prekey id"));
  p.signed_pre_key_id = static_cast<std::uint32_t>(v.value);
  return {};
}

Step read_additional_ciphertext(PendingPreKey& p, const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  p.additional_ciphertext = std::vector<std::uint8_t>(b.begin(), b.end());
  return {};
}

constexpr Rule<PendingPreKey> kPendingRules[] = {
    {3, Take::Optional, &read_signed_pre_key_id},
    {1, Take::Optional, &assign<PendingPreKey, &PendingPreKey::pre_key_id, &as_u32>},
    {2, Take::Required, &assign<PendingPreKey, &PendingPreKey::base_key, &as_public_key>},
    {4, Take::Optional, &assign<PendingPreKey, &PendingPreKey::additional_pre_key_id, &as_u32>},
    {5, Take::Optional, &read_additional_ciphertext},
};

std::expected<PendingPreKey, EngineError> decode_pending_pre_key(ByteView bytes) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  PendingPreKey p;
  TRY(read_stored(fields, p, kPendingRules));
  return p;
}

// ---- lengths, following the write order byte for byte

constexpr std::size_t kKeyField = 35;  // tag, 0x21, 0x05 and 32 bytes

std::size_t message_key_len(const SkippedMessageKey& k) {
  std::size_t n = 1 + varint_len(k.counter);
  if (!std::holds_alternative<SeedKey>(k.source)) n += 34 + 34 + 18;
  if (!std::holds_alternative<MessageKeyMaterial>(k.source)) n += 35;
  return n;
}

std::size_t chain_key_len(const RatchetChain& c) { return 1 + varint_len(c.index) + (c.closed ? 0 : 34); }

std::size_t chain_len(const RatchetChain& c) {
  std::size_t n = kKeyField;
  if (c.private_key) n += 34;
  n += field_len(chain_key_len(c));
  if (c.message_keys)
    for (const auto& k : *c.message_keys) n += field_len(message_key_len(k));
  if (c.stored_key_limit) n += 2 + varint_len(*c.stored_key_limit);
  return n;
}

std::uint64_t widened(std::uint32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
}

std::size_t pending_len(const PendingPreKey& p) {
  std::size_t n = kKeyField;
  if (p.pre_key_id) n += 1 + varint_len(*p.pre_key_id);
  if (p.signed_pre_key_id) n += 1 + varint_len(widened(*p.signed_pre_key_id));
  if (p.additional_pre_key_id) n += 1 + varint_len(*p.additional_pre_key_id);
  if (p.additional_ciphertext) n += field_len(p.additional_ciphertext->size());
  return n;
}

void put_key(std::vector<std::uint8_t>& out, std::uint8_t tag, const Key32& k) {
  out.push_back(tag);
  out.push_back(0x21);
  protocol::put_public_key(out, k);
}

void put_secret(std::vector<std::uint8_t>& out, std::uint8_t tag, ByteView s) {
  put_tag_len(out, tag, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

void encode_chain(const RatchetChain& c, std::vector<std::uint8_t>& out) {
  put_key(out, 0x0A, c.ratchet_key);
  if (c.private_key) put_secret(out, 0x12, c.private_key->view());
  put_tag_len(out, 0x1A, chain_key_len(c));
  out.push_back(0x08);
  put_varint(out, c.index);
  if (!c.closed) put_secret(out, 0x12, c.chain_key.view());
  if (c.message_keys) {
    for (const auto& k : *c.message_keys) {
      put_tag_len(out, 0x22, message_key_len(k));
      out.push_back(0x08);
      put_varint(out, k.counter);
      const MessageKeyMaterial* m = nullptr;
      const Secret32* seed = nullptr;
      if (const auto* s = std::get_if<SeedKey>(&k.source)) seed = &s->seed;
      if (const auto* mm = std::get_if<MessageKeyMaterial>(&k.source)) m = mm;
      if (const auto* sh = std::get_if<std::shared_ptr<const SharedMaterial>>(&k.source)) {
        m = &(*sh)->material;
        seed = &(*sh)->seed;
      }
      if (m) {
        put_secret(out, 0x12, m->cipher_key.view());
        put_secret(out, 0x1A, m->mac_key.view());
        put_secret(out, 0x22, m->iv.view());
      }
      if (seed) {
        out.push_back(0xA2);
        out.push_back(0x06);
        out.push_back(0x20);
        out.insert(out.end(), seed->data(), seed->data() + 32);
      }
    }
  }
  if (c.stored_key_limit) {
    out.push_back(0xA0);
    out.push_back(0x06);
    put_varint(out, *c.stored_key_limit);
  }
}

void encode_pending(const PendingPreKey& p, std::vector<std::uint8_t>& out) {
  if (p.pre_key_id) {
    out.push_back(0x08);
    put_varint(out, *p.pre_key_id);
  }
  put_key(out, 0x12, p.base_key);
  if (p.signed_pre_key_id) {
    out.push_back(0x18);
    put_varint(out, widened(*p.signed_pre_key_id));
  }
  if (p.additional_pre_key_id) {
    out.push_back(0x20);
    put_varint(out, *p.additional_pre_key_id);
  }
  if (p.additional_ciphertext) put_secret(out, 0x2A, *p.additional_ciphertext);
}

}  // namespace

namespace {

// ---- a session state

struct StateRead {
  PairwiseState state;
  std::shared_ptr<StateCore> core = std::make_shared<StateCore>();
};

template <auto Member, auto Read>
Step core_field(StateRead& r, const FieldValue& v) {
  return assign<StateCore, Member, Read>(*r.core, v);
}

template <bool Sending>
Step read_chain(StateRead& r, const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  TRY_ASSIGN(chain, decode_chain(b, Sending));
  if (Sending) {
    r.state.sending_chain = std::move(chain);
  } else {
    r.state.receiver_chains.push_back(std::move(chain));
  }
  return {};
}

// Kept as it was stored, once it reads as a record.
Step read_pending_key_exchange(StateRead& r, const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  TRY(parse_stored_fields(b));
  r.core->pending_key_exchange = std::vector<std::uint8_t>(b.begin(), b.end());
  return {};
}

Step read_needs_refresh(StateRead& r, const FieldValue& v) {
  TRY_ASSIGN(refresh, as_u32(v));
  r.core->needs_refresh = refresh != 0;
  return {};
}

// The base key remembers whether it was stored with its type byte.
Step read_base_key(StateRead& r, const FieldValue& v) {
  TRY_ASSIGN(key, as_public_key(v));
  r.core->base_key = key;
  r.core->base_key_with_type = v.bytes.size() == 33;
  return {};
}

Step read_pending_pre_key(StateRead& r, const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  TRY_ASSIGN(pending, decode_pending_pre_key(b));
  r.state.pending_pre_key = std::make_shared<const PendingPreKey>(std::move(pending));
  return {};
}

constexpr Rule<StateRead> kStateRules[] = {
    {1, Take::Optional, &core_field<&StateCore::session_version, &as_u32>},
    {7, Take::Each, &read_chain<false>},
    {8, Take::Optional, &read_pending_key_exchange},
    {2, Take::Required, &core_field<&StateCore::local_identity, &as_public_key>},
    {3, Take::Required, &core_field<&StateCore::remote_identity, &as_public_key>},
    {4, Take::Required, &core_field<&StateCore::root_key, &as_key32>},
    {5, Take::Optional, &core_field<&StateCore::previous_counter, &as_u32>},
    {10, Take::Optional, &core_field<&StateCore::remote_registration_id, &as_u32>},
    {11, Take::Optional, &core_field<&StateCore::local_registration_id, &as_u32>},
    {12, Take::Optional, &read_needs_refresh},
    {13, Take::Optional, &read_base_key},
    {6, Take::Optional, &read_chain<true>},
    {9, Take::Optional, &read_pending_pre_key},
};

// ---- a session record: the current state and the archived ones (kept encoded, checked once)

struct RecordRead {
  SessionRecord record;
  std::shared_ptr<ArchivedList> archived = std::make_shared<ArchivedList>();
};

Step read_current(RecordRead& r, const FieldValue& v) {
  TRY_ASSIGN(b, as_bytes(v));
  TRY_ASSIGN(state, decode_session_structure(b));
  r.record.current = std::move(state);
  return {};
}

// States past the fortieth are dropped unread.
Step read_archived(RecordRead& r, const FieldValue& v) {
  if (r.archived->size() == kMaxArchivedStates) return {};
  TRY_ASSIGN(b, as_bytes(v));
  TRY(decode_session_structure(b));
  r.archived->push_back(make_wiping_shared(std::vector<std::uint8_t>(b.begin(), b.end())));
  return {};
}

constexpr Rule<RecordRead> kRecordRules[] = {
    {1, Take::Optional, &read_current},
    {2, Take::Each, &read_archived},
};

}  // namespace

std::expected<PairwiseState, EngineError> decode_session_structure(ByteView bytes) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  StateRead r;
  r.core->session_version = 0;  // absent when not stored
  TRY(read_stored(fields, r, kStateRules));
  r.state.set_core(std::move(r.core));
  return std::move(r.state);
}

std::size_t session_structure_len(const PairwiseState& s) {
  const auto& c = s.core();
  std::size_t n = 1 + varint_len(c.session_version) + kKeyField * 2 + 34 + 1 + varint_len(c.previous_counter);
  if (s.sending_chain) n += field_len(chain_len(*s.sending_chain));
  for (const auto& rc : s.receiver_chains) n += field_len(chain_len(rc));
  if (c.pending_key_exchange) n += field_len(c.pending_key_exchange->size());
  if (s.pending_pre_key) n += field_len(pending_len(*s.pending_pre_key));
  n += 1 + varint_len(c.remote_registration_id) + 1 + varint_len(c.local_registration_id) + 2;
  if (c.base_key) n += c.base_key_with_type ? kKeyField : 34;
  return n;
}

void encode_session_structure(const PairwiseState& s, std::vector<std::uint8_t>& out) {
  const auto& c = s.core();
  out.push_back(0x08);
  put_varint(out, c.session_version);
  put_key(out, 0x12, c.local_identity);
  put_key(out, 0x1A, c.remote_identity);
  put_secret(out, 0x22, c.root_key.view());
  out.push_back(0x28);
  put_varint(out, c.previous_counter);
  if (s.sending_chain) {
    put_tag_len(out, 0x32, chain_len(*s.sending_chain));
    encode_chain(*s.sending_chain, out);
  }
  for (const auto& rc : s.receiver_chains) {
    put_tag_len(out, 0x3A, chain_len(rc));
    encode_chain(rc, out);
  }
  if (c.pending_key_exchange) put_secret(out, 0x42, *c.pending_key_exchange);
  if (s.pending_pre_key) {
    put_tag_len(out, 0x4A, pending_len(*s.pending_pre_key));
    encode_pending(*s.pending_pre_key, out);
  }
  out.push_back(0x50);
  put_varint(out, c.remote_registration_id);
  out.push_back(0x58);
  put_varint(out, c.local_registration_id);
  out.push_back(0x60);
  out.push_back(c.needs_refresh ? 1 : 0);
  if (c.base_key) {
    if (c.base_key_with_type) {
      put_key(out, 0x6A, *c.base_key);
    } else {
      put_secret(out, 0x6A, *c.base_key);
    }
  }
}

std::expected<SessionRecord, EngineError> decode_session_record(ByteView bytes,
                                                                const std::optional<ReservationToken>& loader_token) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  TRY_ASSIGN(res, read_reservation(fields, loader_token));
  RecordRead read;
  SessionRecord& r = read.record;
  r.reservation_ceiling = res.ceiling;
  r.reservation_token = res.token;
  r.reservation_confirmed = res.confirmed;
  TRY(read_stored(fields, read, kRecordRules));
  if (!read.archived->empty()) r.archived = std::move(read.archived);
  if (!r.reservation_confirmed && r.current && r.current->sending_chain && r.reservation_ceiling) {
    auto& chain = *r.current->sending_chain;
    const std::uint32_t ceiling = *r.reservation_ceiling;
    const std::uint32_t gap = chain.index < ceiling ? ceiling - chain.index : 0;
    if (gap > kMaxReservationBurn) return std::unexpected(EngineError::encoding("reservation burn exceeds limit"));
    if (gap > 0 && chain.closed) return std::unexpected(EngineError::Code::MissingSessionOrKey);
    while (chain.index < ceiling) {
      chain.chain_key = prim_internal::chain_key_next(chain.chain_key);
      ++chain.index;
    }
    r.reservation_token.reset();
  }
  return std::move(r);
}

void encode_session_record(const SessionRecord& r, const std::optional<ReservationToken>& writer_token,
                           std::vector<std::uint8_t>& out) {
  std::size_t total = reservation_fields_len(r.reservation_ceiling, r.reservation_token, writer_token);
  std::size_t current_len = 0;
  if (r.current) {
    current_len = session_structure_len(*r.current);
    total += field_len(current_len);
  }
  if (r.archived)
    for (const auto& a : *r.archived) total += field_len(a.size());
  out.reserve(out.size() + total);
  if (r.current) {
    put_tag_len(out, 0x0A, current_len);
    encode_session_structure(*r.current, out);
  }
  if (r.archived)
    for (const auto& a : *r.archived) put_secret(out, 0x12, a);
  encode_reservation_fields(out, r.reservation_ceiling, r.reservation_token, writer_token);
}

}  // namespace zadazi::libsignal::engine
