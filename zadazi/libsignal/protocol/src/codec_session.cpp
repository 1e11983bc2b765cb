// Stored session records: states, chains, stored message keys and the pending pre-key.
#include "internal/prim.h"
#include "internal/stored.h"

namespace zadazi::libsignal::engine {

namespace {

using namespace codec_internal;
using K = protocol::FieldValue::Kind;
using protocol::put_varint;
using protocol::varint_len;

std::expected<SkippedMessageKey, EngineError> decode_message_key(ByteView bytes) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  SkippedMessageKey k;
  TRY_ASSIGN(counter, read_optional_u32(fields, 1));
  if (counter) k.counter = *counter;
  const StoredField* parts[3] = {last(fields, 2), last(fields, 3), last(fields, 4)};
  for (const auto* p : parts)
    if (p && p->value.kind != K::Bytes) return std::unexpected(EngineError::encoding("expected bytes"));
  const StoredField* seed = last(fields, 100);
  const bool material = parts[0] && parts[1] && parts[2] && parts[0]->value.bytes.size() == 32 &&
                        parts[1]->value.bytes.size() == 32 && parts[2]->value.bytes.size() == 16;
  if (material) {
    MessageKeyMaterial m{Secret32(parts[0]->value.bytes), Secret32(parts[1]->value.bytes),
                         Secret<16>(parts[2]->value.bytes)};
    if (seed && seed->value.kind == K::Bytes && seed->value.bytes.size() == 32) {
      k.source = std::make_shared<const SharedMaterial>(SharedMaterial{Secret32(seed->value.bytes), std::move(m)});
    } else {
      k.source = std::move(m);
    }
    return k;
  }
  if (!seed) return std::unexpected(missing());
  TRY_ASSIGN(s, as_key32(*seed));
  k.source = SeedKey{s};
  return k;
}

std::expected<RatchetChain, EngineError> decode_chain(ByteView bytes, bool sending) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  RatchetChain c;
  Fields nested;
  const StoredField* ck = last(fields, 3);
  if (ck) {
    TRY_ASSIGN(b, as_bytes(*ck));
    TRY_ASSIGN(n, parse_stored_fields(b));
    nested = std::move(n);
  }
  std::shared_ptr<MessageKeyStore> store;
  for (const auto& f : fields) {
    if (f.number != 4) continue;
    TRY_ASSIGN(b, as_bytes(f));
    TRY_ASSIGN(k, decode_message_key(b));
    if (!store) store = std::make_shared<MessageKeyStore>();
    store->push_back(std::move(k));
  }
  c.message_keys = std::move(store);
  TRY_ASSIGN(rk, read_required(fields, 1, as_public_key));
  c.ratchet_key = rk;
  if (sending) {
    if (const auto* p = last(fields, 2)) {
      TRY_ASSIGN(b, as_bytes(*p));
      if (b.size() == 32) {
        c.private_key = Secret32(b);
      } else if (!b.empty()) {
        return std::unexpected(EngineError::encoding("invalid byte length"));
      }
    }
  }
  TRY_ASSIGN(idx, read_optional_u32(nested, 1));
  if (idx) c.index = *idx;
  if (const auto* k = ck ? last(nested, 2) : nullptr) {
    TRY_ASSIGN(key32, as_key32(*k));
    c.chain_key = key32;
  } else {
    c.closed = true;
  }
  TRY_ASSIGN(limit, read_optional_u32(fields, 100));
  c.stored_key_limit = limit;
  return c;
}

std::expected<PendingPreKey, EngineError> decode_pending_pre_key(ByteView bytes) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  PendingPreKey p;
  if (const auto* f = last(fields, 3)) {
    if (f->value.kind != K::Varint) return std::unexpected(EngineError::encoding("signed prekey id"));
    p.signed_pre_key_id = static_cast<std::uint32_t>(f->value.value);
  }
  TRY_ASSIGN(pre_key_id, read_optional_u32(fields, 1));
  p.pre_key_id = pre_key_id;
  TRY_ASSIGN(bk, read_required(fields, 2, as_public_key));
  p.base_key = bk;
  TRY_ASSIGN(additional_id, read_optional_u32(fields, 4));
  p.additional_pre_key_id = additional_id;
  if (const auto* f = last(fields, 5)) {
    TRY_ASSIGN(b, as_bytes(*f));
    p.additional_ciphertext = std::vector<std::uint8_t>(b.begin(), b.end());
  }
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

std::expected<PairwiseState, EngineError> decode_session_structure(ByteView bytes) {
  TRY_ASSIGN(fields, parse_stored_fields(bytes));
  PairwiseState s;
  auto core = std::make_shared<StateCore>();
  TRY_ASSIGN(version, read_optional_u32(fields, 1));
  core->session_version = version.value_or(0);
  for (const auto& f : fields) {
    if (f.number != 7) continue;
    TRY_ASSIGN(b, as_bytes(f));
    TRY_ASSIGN(c, decode_chain(b, false));
    s.receiver_chains.push_back(std::move(c));
  }
  if (const auto* f = last(fields, 8)) {
    TRY_ASSIGN(b, as_bytes(*f));
    TRY_ASSIGN(check, parse_stored_fields(b));
    (void)check;
    core->pending_key_exchange = std::vector<std::uint8_t>(b.begin(), b.end());
  }
  TRY_ASSIGN(local, read_required(fields, 2, as_public_key));
  core->local_identity = local;
  TRY_ASSIGN(remote, read_required(fields, 3, as_public_key));
  core->remote_identity = remote;
  TRY_ASSIGN(root, read_required(fields, 4, as_key32));
  core->root_key = root;
  std::uint32_t* numbers[] = {&core->previous_counter, &core->remote_registration_id, &core->local_registration_id};
  const std::uint32_t numbered[] = {5, 10, 11};
  for (int i = 0; i < 3; ++i) {
    TRY_ASSIGN(v, read_optional_u32(fields, numbered[i]));
    if (v) *numbers[i] = *v;
  }
  TRY_ASSIGN(refresh, read_optional_u32(fields, 12));
  if (refresh) core->needs_refresh = *refresh != 0;
  if (const auto* f = last(fields, 13)) {
    TRY_ASSIGN(bk, as_public_key(*f));
    core->base_key = bk;
    core->base_key_with_type = f->value.bytes.size() == 33;
  }
  if (const auto* f = last(fields, 6)) {
    TRY_ASSIGN(b, as_bytes(*f));
    TRY_ASSIGN(c, decode_chain(b, true));
    s.sending_chain = std::move(c);
  }
  if (const auto* f = last(fields, 9)) {
    TRY_ASSIGN(b, as_bytes(*f));
    TRY_ASSIGN(p, decode_pending_pre_key(b));
    s.pending_pre_key = std::make_shared<const PendingPreKey>(std::move(p));
  }
  s.set_core(std::move(core));
  return s;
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
  SessionRecord r;
  r.reservation_ceiling = res.ceiling;
  r.reservation_token = res.token;
  r.reservation_confirmed = res.confirmed;
  if (const auto* f = last(fields, 1)) {
    TRY_ASSIGN(b, as_bytes(*f));
    TRY_ASSIGN(s, decode_session_structure(b));
    r.current = std::move(s);
  }
  auto list = std::make_shared<ArchivedList>();
  for (const auto& f : fields) {
    if (f.number != 2) continue;
    if (list->size() == kMaxArchivedStates) break;
    TRY_ASSIGN(b, as_bytes(f));
    TRY_ASSIGN(check, decode_session_structure(b));
    (void)check;
    list->push_back(make_wiping_shared(std::vector<std::uint8_t>(b.begin(), b.end())));
  }
  if (!list->empty()) r.archived = std::move(list);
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
  return r;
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
