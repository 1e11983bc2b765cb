// A remote device's session record: the current pairwise state, up to 40 archived states kept in
// their stored encoding, and the durable reservation of sending counters. States are promoted,
// archived and found again by version and base key; a TakenSession moves the parts out of a record
// for one operation and puts them back when it goes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "zadazi/libsignal/protocol/error.h"
#include "zadazi/libsignal/protocol/state.h"

namespace zadazi::libsignal::engine {

using protocol::SignalProtocolError;

inline constexpr std::size_t kMaxArchivedStates = 40;
inline constexpr std::uint32_t kMaxReservationBurn = 2000;
// How far past the sending index one reservation reaches.
inline constexpr std::uint32_t kReservationWindow = 64;

using ReservationToken = std::array<std::uint8_t, 16>;
using ArchivedState = base::Bytes;
using ArchivedList = std::vector<ArchivedState>;
using ArchivedSlot = std::shared_ptr<const ArchivedList>;

namespace ArchivedStates {
void insert(ArchivedSlot& slot, std::size_t index, ArchivedState entry);
ArchivedState remove(ArchivedSlot& slot, std::size_t index);
void truncate(ArchivedSlot& slot, std::size_t max);
}  // namespace ArchivedStates

struct StateMatch {
  enum class Kind : std::uint8_t { None, Current, Archived };
  Kind kind = Kind::None;
  std::optional<PairwiseState> archived;  // the decoded archived state
  std::size_t index = 0;
};

struct SessionRecord {
  std::optional<PairwiseState> current;
  ArchivedSlot archived;
  std::optional<std::uint32_t> reservation_ceiling;
  std::optional<ReservationToken> reservation_token;
  bool reservation_confirmed = false;
  bool reservation_exempt = false;
  bool reservation_extra = false;
  bool refresh_mark = false;

  // The new state becomes current; the old one is archived at index 0; the reservation is reset.
  void promote_state(PairwiseState state);
  [[nodiscard]] std::expected<void, SignalProtocolError> archive_current_state();
  [[nodiscard]] std::expected<StateMatch, SignalProtocolError> find_matching_state(std::uint32_t version,
                                                                                   const Key32& base_key) const;
  [[nodiscard]] std::size_t archived_count() const noexcept { return archived ? archived->size() : 0; }
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, SignalProtocolError> serialized_base_key() const;
  [[nodiscard]] std::expected<std::uint32_t, SignalProtocolError> remote_registration_id() const;
  // A reservation that the store must make durable before a ciphertext under it leaves the engine.
  [[nodiscard]] bool reservation_needs_persist() const noexcept { return refresh_mark; }
};

// The reservation fields of a record as one value: what an operation saves before it raises a reservation
// and puts back when it fails, and what a taken session moves out and back.
struct ReservationSnapshot {
  std::optional<std::uint32_t> ceiling;
  std::optional<ReservationToken> token;
  bool confirmed = false;
  bool exempt = false;
  bool extra = false;

  [[nodiscard]] static ReservationSnapshot of(const SessionRecord& record) noexcept;
  // Moves the fields out; the record is left with ceiling and token absent and the three flags false.
  [[nodiscard]] static ReservationSnapshot take(SessionRecord& record) noexcept;
  void restore(SessionRecord& record) const noexcept;
};

// Advances the current sending chain to the reservation ceiling (more than 2000 steps are refused).
[[nodiscard]] std::expected<void, EngineError> burn_reserved_counters(SessionRecord& record);
// The same through the caller's provider; a provider failure is CryptoFailed and changes nothing.
[[nodiscard]] std::expected<void, EngineError> burn_reserved_counters(SessionRecord& record,
                                                                      const CryptoProvider& provider);

// The parts of a record moved out for one operation; they go back into the record when this is dropped.
class TakenSession {
 public:
  explicit TakenSession(SessionRecord& slot);
  ~TakenSession();
  TakenSession(const TakenSession&) = delete;
  TakenSession& operator=(const TakenSession&) = delete;

  // The moved-out parts (current state, archived list, reservation fields and flags; not the refresh mark,
  // which stays with the slot).
  [[nodiscard]] SessionRecord& parts() noexcept { return parts_; }
  [[nodiscard]] SessionRecord& slot() noexcept { return *slot_; }
  void put_back();
  // Sets the slot's refresh mark when a successful operation changed the root or sending key under an
  // unconfirmed reservation.
  void mark_refresh_if_rekeyed(bool succeeded);

 private:
  SessionRecord* slot_;
  SessionRecord parts_;
  std::optional<Key32> sending_key_snapshot_;
  std::optional<Secret32> root_snapshot_;
  bool returned_ = false;
};

}  // namespace zadazi::libsignal::engine
