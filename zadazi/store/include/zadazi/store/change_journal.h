// The change journal of a store cache: which users changed, in sequence-number order. A reader takes a
// snapshot, works without the writers' locks and later asks whether any of its users changed since; a writer
// opens a ticket, and while tickets are open the snapshot stays before the oldest of them. The journal is
// bounded: when it can no longer tell, it answers not current and the reader reloads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace zadazi::store {

inline constexpr std::uint64_t kJournalExhausted = ~std::uint64_t{0};
inline constexpr std::uint64_t kKeyedBit = std::uint64_t{1} << 63;
// Bit 63 alone: the open marker of a write still in progress (removed when its ticket is dropped).
inline constexpr std::uint64_t kOpenWriteMarker = kKeyedBit;
inline constexpr std::size_t kJournalBound = 1024;

// The process-wide keyed hash (SipHash-1-3, one random key pair made on first use) that every journal and
// every per-user index of the Signal cache hash user texts with.
[[nodiscard]] std::uint64_t hash_with_global_state(std::string_view bytes) noexcept;
// The 63-bit journal hash of a key text: `hash_with_global_state`, bit 63 cleared, 0 stored as 1.
[[nodiscard]] std::uint64_t journal_key_hash(std::string_view key) noexcept;
// A raw 64-bit hash as a journal key hash: bit 63 cleared, 0 replaced by 1.
[[nodiscard]] constexpr std::uint64_t normalise_key_hash(std::uint64_t raw) noexcept {
  const std::uint64_t h = raw & ~(std::uint64_t{1} << 63);
  return h == 0 ? 1 : h;
}

struct JournalChange {
  std::uint64_t seq = 0;
  std::uint64_t key = 0;
  friend bool operator==(const JournalChange&, const JournalChange&) = default;
};

// A sequence number with its validity, as the watermark readers pass it around.
struct JournalPosition {
  bool valid = false;
  std::uint64_t position = 0;
  friend bool operator==(const JournalPosition&, const JournalPosition&) = default;
};

class ChangeJournal;

// Whether a ticket's change carries the watched bit that `begin_if_current` looks for. A ticket with an
// open marker always carries it.
enum class KeyMark : std::uint8_t { Plain, Watched };

// An open write: while held the journal counts one more open ticket; dropping it ends the write and removes
// its open marker when it recorded one.
class ChangeTicket {
 public:
  ChangeTicket(ChangeTicket&& other) noexcept;
  ChangeTicket& operator=(ChangeTicket&& other) noexcept;
  ChangeTicket(const ChangeTicket&) = delete;
  ChangeTicket& operator=(const ChangeTicket&) = delete;
  ~ChangeTicket() { drop(); }

  [[nodiscard]] bool with_marker() const noexcept { return with_marker_; }
  [[nodiscard]] std::uint64_t seq() const noexcept { return seq_; }
  // Closes the ticket now; the destructor does the same, once.
  void drop() noexcept;

 private:
  friend class ChangeJournal;

  ChangeTicket(bool with_marker, std::uint64_t seq, std::shared_ptr<ChangeJournal> journal) noexcept
      : with_marker_(with_marker), seq_(seq), journal_(std::move(journal)) {}

  bool with_marker_;
  std::uint64_t seq_;
  std::shared_ptr<ChangeJournal> journal_;
};

// The identity paths know the ticket as a queue ticket.
using QueueTicket = ChangeTicket;

// What `begin_if_current` accepted: the ticket of the recorded users (none when there were none to record)
// and the journal's `seq` afterwards.
struct CurrentTicket {
  std::optional<ChangeTicket> ticket;
  std::uint64_t seq = 0;
};

// The answer of `record_if_unchanged`: refused, or accepted with the ticket of the recorded changes.
struct JournalCheck {
  bool accepted = false;
  std::optional<ChangeTicket> ticket;
};

// Lock: one blocking mutex, held only for the synchronous body of each operation; callers may hold a section
// lock of the Signal cache around it, never the other way round.
class ChangeJournal : public std::enable_shared_from_this<ChangeJournal> {
 public:
  [[nodiscard]] static std::shared_ptr<ChangeJournal> create(std::uint64_t seq = 0, std::uint64_t floor = 0);

  // The position a reader takes before it reads: before the oldest open ticket; none once overflowed.
  [[nodiscard]] std::optional<std::uint64_t> snapshot();
  // The position before the oldest write opened with a marker; none once overflowed.
  [[nodiscard]] std::optional<std::uint64_t> stable_sequence();

  // Opens a ticket under a new sequence number and records a change of `user` under it. `with_marker`
  // records an open marker first; the key carries bit 63 when `with_marker` is set or `mark` says so.
  [[nodiscard]] ChangeTicket begin(std::string_view user, bool with_marker, KeyMark mark = KeyMark::Plain);
  // Under one hold of the mutex: refuses (none) when the history since `since` is gone or a user of `check`
  // had a marked change after it; otherwise records every user of `record` under one new sequence number
  // with an open marker.
  [[nodiscard]] std::optional<CurrentTicket> begin_if_current(std::optional<std::uint64_t> since,
                                                              std::span<const std::string_view> check,
                                                              std::span<const std::string_view> record);
  // A change of everything (a reset): the floor rises to the ticket's sequence number and only open markers
  // stay, so every earlier snapshot stops being current.
  [[nodiscard]] ChangeTicket begin_global(bool with_marker);

  // Appends one change (see the .cpp for the repeat, floor and bound rules).
  void record(std::uint64_t seq, std::uint64_t key);

  // Journals a change of every key in `keys` under one new sequence number (watched bit set, no open
  // marker) and hands out its ticket.
  [[nodiscard]] ChangeTicket record_keys_with_ticket(std::span<const std::string_view> keys);

  // Journals the changes of many keys at once (a bulk load): their distinct hashes under one new sequence
  // number, watched bit set, no ticket. A batch too large for the bound is dropped as it is recorded: its
  // sequence number becomes the floor, so every earlier position is stale. An empty list records nothing.
  void record_batch(std::span<const std::string_view> keys);

  // Whether none of `users` changed after `snapshot` (with `marked_only`, only changes carrying the watched
  // bit count); false when the history since then is gone.
  [[nodiscard]] bool is_current(std::optional<std::uint64_t> snapshot, std::span<const std::string_view> users,
                                bool marked_only);
  // Whether the journal can still validate `snapshot` at all.
  [[nodiscard]] bool is_current_any(std::optional<std::uint64_t> snapshot);

  // Whether an entry newer than `cutoff` carries `key_hash` (a normalised 63-bit hash) in its low bits, and,
  // with `marked_only`, has bit 63 set; walked from the newest entry back.
  [[nodiscard]] bool has_change_since(std::uint64_t cutoff, std::uint64_t key_hash, bool marked_only);

  // The same operations under the names the identity paths give them.
  [[nodiscard]] ChangeTicket record_with_ticket(std::string_view user, bool with_marker,
                                                KeyMark mark = KeyMark::Plain) {
    return begin(user, with_marker, mark);
  }
  [[nodiscard]] JournalPosition stable_position() {
    const auto s = snapshot();
    return {s.has_value(), s.value_or(kJournalExhausted)};
  }
  [[nodiscard]] JournalPosition first_open_entry() {
    const auto s = stable_sequence();
    return {s.has_value(), s.value_or(kJournalExhausted)};
  }
  // `mode` 1 checks against `since`; any other mode refuses.
  [[nodiscard]] JournalCheck record_if_unchanged(std::uint64_t mode, std::uint64_t since,
                                                 std::span<const std::string_view> watched,
                                                 std::span<const std::string_view> changed);

  // Read-only view for tests and diagnostics.
  struct State {
    std::deque<JournalChange> entries;
    std::uint64_t seq = 0;
    std::uint64_t floor = 0;
    std::uint64_t open_tickets = 0;
    std::uint64_t first_open = 0;
  };
  [[nodiscard]] State state();

  explicit ChangeJournal(std::uint64_t seq, std::uint64_t floor) : seq_(seq), floor_(floor) {}

 private:
  friend class ChangeTicket;
  class Guard;

  void record_locked(std::uint64_t seq, std::uint64_t key);
  // Removes the oldest change; false (and the journal overflowed) when only markers are left.
  bool prune_one_locked();
  // Forgets the history up to the current sequence number, open markers aside.
  void drop_history_locked();
  // Steps 1 and 2 of every ticket: counts it open and takes its sequence number.
  std::uint64_t open_ticket_locked() noexcept;
  void close_ticket(bool with_marker, std::uint64_t seq) noexcept;

  std::mutex mutex_;
  bool poisoned_ = false;
  std::deque<JournalChange> entries_;
  std::uint64_t seq_;
  std::uint64_t floor_;
  std::uint64_t open_tickets_ = 0;
  std::uint64_t first_open_ = 0;
};

// `ChangeJournal::stable_sequence` as the watermark readers take it.
[[nodiscard]] inline JournalPosition ring_first_open_entry(ChangeJournal& journal) {
  return journal.first_open_entry();
}

}  // namespace zadazi::store
