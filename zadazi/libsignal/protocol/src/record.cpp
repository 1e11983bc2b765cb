#include <cassert>
#include <cstdlib>

#include "internal/prim.h"
#include "zadazi/base/try.h"
#include "zadazi/libsignal/protocol/codec.h"

namespace zadazi::libsignal::engine {

namespace {
ArchivedList& list_mut(ArchivedSlot& slot) {
  if (!slot) slot = std::make_shared<ArchivedList>();
  if (slot.use_count() != 1) slot = std::make_shared<ArchivedList>(*slot);
  return const_cast<ArchivedList&>(*slot);
}

void reset_reservation(SessionRecord& r) {
  r.reservation_ceiling.reset();
  r.reservation_token.reset();
  r.reservation_confirmed = false;
}
}  // namespace

void ArchivedStates::insert(ArchivedSlot& slot, std::size_t index, ArchivedState entry) {
  auto& l = list_mut(slot);
  if (index > l.size()) std::abort();  // callers insert only at positions they hold
  l.insert(l.begin() + static_cast<std::ptrdiff_t>(index), std::move(entry));
}

ArchivedState ArchivedStates::remove(ArchivedSlot& slot, std::size_t index) {
  if (!slot) std::abort();  // "archive index must exist"
  auto& l = list_mut(slot);
  if (index >= l.size()) std::abort();
  ArchivedState e = std::move(l[index]);
  l.erase(l.begin() + static_cast<std::ptrdiff_t>(index));
  if (l.empty()) slot.reset();
  return e;
}

void ArchivedStates::truncate(ArchivedSlot& slot, std::size_t max) {
  if (slot && slot->size() > max) list_mut(slot).resize(max);
}

void SessionRecord::promote_state(PairwiseState state) {
  std::optional<PairwiseState> old = std::move(current);
  current = std::move(state);
  if (old) {
    std::vector<std::uint8_t> bytes;
    encode_session_structure(*old, bytes);
    ArchivedStates::insert(archived, 0, make_wiping_shared(std::move(bytes)));
    ArchivedStates::truncate(archived, kMaxArchivedStates);
  }
  reset_reservation(*this);
}

std::expected<void, SignalProtocolError> SessionRecord::archive_current_state() {
  if (reservation_ceiling && current && current->sending_chain) {
    auto& chain = *current->sending_chain;
    const std::uint32_t c = *reservation_ceiling;
    const std::uint32_t gap = chain.index < c ? c - chain.index : 0;
    if (gap > kMaxReservationBurn || (chain.index < c && chain.closed)) {
      current->sending_chain.reset();
    } else {
      while (chain.index < c) {
        chain.chain_key = prim_internal::chain_key_next(chain.chain_key);
        ++chain.index;
      }
    }
  }
  if (current) {
    // Read back through the record form so that what is archived is exactly what loading accepts.
    std::vector<std::uint8_t> record_bytes;
    std::vector<std::uint8_t> structure;
    encode_session_structure(*current, structure);
    record_bytes.push_back(0x12);
    protocol::put_varint(record_bytes, structure.size());
    record_bytes.insert(record_bytes.end(), structure.begin(), structure.end());
    secure_wipe(structure);
    auto decoded = decode_session_record(record_bytes, std::nullopt);
    secure_wipe(record_bytes);
    if (!decoded) return std::unexpected(SignalProtocolError::engine(decoded.error()));
    ArchivedStates::insert(archived, 0, ArchivedStates::remove(decoded->archived, 0));
    current.reset();
    ArchivedStates::truncate(archived, kMaxArchivedStates);
  }
  reset_reservation(*this);
  reservation_extra = false;
  return {};
}

std::expected<StateMatch, SignalProtocolError> SessionRecord::find_matching_state(std::uint32_t version,
                                                                                  const Key32& base_key) const {
  if (current && current->core().session_version == version && current->core().base_key &&
      *current->core().base_key == base_key)
    return StateMatch{StateMatch::Kind::Current, std::nullopt, 0};
  if (archived) {
    for (std::size_t i = 0; i < archived->size(); ++i) {
      TRY_ASSIGN_WITH(s, decode_session_structure((*archived)[i]), SignalProtocolError::engine);
      if (s.core().session_version == version && s.core().base_key && *s.core().base_key == base_key)
        return StateMatch{StateMatch::Kind::Archived, std::move(s), i};
    }
  }
  return StateMatch{};
}

std::expected<std::vector<std::uint8_t>, SignalProtocolError> SessionRecord::serialized_base_key() const {
  if (!current) return std::unexpected(SignalProtocolError::invalid_persisted_session("current state absent"));
  const auto& c = current->core();
  if (!c.base_key) return std::unexpected(SignalProtocolError::invalid_persisted_session("base key absent"));
  std::vector<std::uint8_t> out;
  if (c.base_key_with_type) out.push_back(0x05);
  out.insert(out.end(), c.base_key->begin(), c.base_key->end());
  return out;
}

std::expected<std::uint32_t, SignalProtocolError> SessionRecord::remote_registration_id() const {
  if (!current) return std::unexpected(SignalProtocolError::invalid_persisted_session("current state absent"));
  return current->core().remote_registration_id;
}

namespace {
std::expected<void, EngineError> burn_with(SessionRecord& record, const CryptoProvider* provider) {
  if (!record.current || !record.current->sending_chain || record.current->sending_chain->closed) return {};
  auto& chain = *record.current->sending_chain;
  const std::uint32_t end = record.reservation_ceiling.value_or(0);
  if (chain.index >= end) return {};
  if (end - chain.index > kMaxReservationBurn)
    return std::unexpected(EngineError::encoding("reservation burn exceeds limit"));
  const prim_internal::Backend backend{provider};
  Secret32 work = chain.chain_key;
  for (std::uint32_t i = chain.index; i < end; ++i) {
    TRY_ASSIGN(next, backend.chain_next(work));
    work = next;
  }
  chain.chain_key = work;
  chain.index = end;
  return {};
}
}  // namespace

std::expected<void, EngineError> burn_reserved_counters(SessionRecord& record) { return burn_with(record, nullptr); }

std::expected<void, EngineError> burn_reserved_counters(SessionRecord& record, const CryptoProvider& provider) {
  return burn_with(record, &provider);
}

ReservationSnapshot ReservationSnapshot::of(const SessionRecord& r) noexcept {
  return {r.reservation_ceiling, r.reservation_token, r.reservation_confirmed, r.reservation_exempt,
          r.reservation_extra};
}

ReservationSnapshot ReservationSnapshot::take(SessionRecord& r) noexcept {
  ReservationSnapshot out = of(r);
  ReservationSnapshot{}.restore(r);
  return out;
}

void ReservationSnapshot::restore(SessionRecord& r) const noexcept {
  r.reservation_ceiling = ceiling;
  r.reservation_token = token;
  r.reservation_confirmed = confirmed;
  r.reservation_exempt = exempt;
  r.reservation_extra = extra;
}

namespace {
// Moves the current state, the archived list and the reservation fields from one record to another.
void move_parts(SessionRecord& from, SessionRecord& to) noexcept {
  to.current = std::move(from.current);
  from.current.reset();
  to.archived = std::move(from.archived);
  from.archived.reset();
  ReservationSnapshot::take(from).restore(to);
}
}  // namespace

TakenSession::TakenSession(SessionRecord& slot) : slot_(&slot) {
  if (slot.current) {
    if (slot.current->sending_chain) sending_key_snapshot_ = slot.current->sending_chain->ratchet_key;
    root_snapshot_ = slot.current->core().root_key;
  }
  move_parts(slot, parts_);
}

void TakenSession::put_back() {
  if (returned_) return;
  returned_ = true;
  move_parts(parts_, *slot_);
}

TakenSession::~TakenSession() { put_back(); }

void TakenSession::mark_refresh_if_rekeyed(bool succeeded) {
  if (!succeeded) return;
  const auto& cur = parts_.current;
  bool changed = false;
  if (root_snapshot_) {
    changed = !cur || !(cur->core().root_key == *root_snapshot_);
  } else {
    changed = cur.has_value();
  }
  const bool has_sending = cur && cur->sending_chain;
  if (sending_key_snapshot_) {
    changed = changed || !has_sending || cur->sending_chain->ratchet_key != *sending_key_snapshot_;
  } else {
    changed = changed || has_sending;
  }
  if (changed && parts_.reservation_ceiling && !parts_.reservation_confirmed && !parts_.reservation_exempt)
    slot_->refresh_mark = true;
}

}  // namespace zadazi::libsignal::engine
