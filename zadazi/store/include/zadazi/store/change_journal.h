// The change journal of a store cache: which keys changed, in sequence-number order. A reader takes a
// position, works without the lock and later asks whether anything it watched changed since; a writer takes
// a ticket, and while tickets are outstanding the stable position stays before the oldest of them.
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
// Bit 63 alone: a write still in progress (recorded with a ticket, removed when the ticket is dropped).
inline constexpr std::uint64_t kOpenWriteMarker = kKeyedBit;
inline constexpr std::size_t kJournalBound = 1024;

// The 63-bit hash of a key text (process-wide SipHash-1-3 over the text and 0xFF; 0 stored as 1).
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

struct JournalPosition {
  bool valid = false;
  std::uint64_t position = 0;
  friend bool operator==(const JournalPosition&, const JournalPosition&) = default;
};

class ChangeJournal;

// Whether a ticket's change carries the watched bit that `record_if_unchanged` looks for. A ticket with an
// open marker always carries it.
enum class KeyMark : std::uint8_t { Plain, Watched };

// An outstanding write: while held the journal counts one more holder; dropping it ends the write and
// removes its open-write marker when it recorded one.
class QueueTicket {
 public:
  QueueTicket(QueueTicket&& other) noexcept;
  QueueTicket& operator=(QueueTicket&& other) noexcept;
  QueueTicket(const QueueTicket&) = delete;
  QueueTicket& operator=(const QueueTicket&) = delete;
  ~QueueTicket();

  [[nodiscard]] bool marker() const noexcept { return marker_; }
  [[nodiscard]] std::uint64_t seq() const noexcept { return seq_; }

 private:
  friend class ChangeJournal;

  QueueTicket(bool marker, std::uint64_t seq, std::shared_ptr<ChangeJournal> journal) noexcept
      : marker_(marker), seq_(seq), journal_(std::move(journal)) {}
  void release() noexcept;

  bool marker_;
  std::uint64_t seq_;
  std::shared_ptr<ChangeJournal> journal_;
};

// The answer of `record_if_unchanged`: refused, or accepted with the ticket of the recorded changes.
struct JournalCheck {
  bool accepted = false;
  std::optional<QueueTicket> ticket;
};

class ChangeJournal : public std::enable_shared_from_this<ChangeJournal> {
 public:
  [[nodiscard]] static std::shared_ptr<ChangeJournal> create(std::uint64_t seq = 0, std::uint64_t floor = 0);

  // Appends one change (see the .cpp for the repeat, floor and bound rules). Caller holds no lock.
  void record(std::uint64_t seq, std::uint64_t key);

  // Journals a change of `key` under a new sequence number and hands out its ticket. `marker` records an
  // open-write marker first; the key word has bit 63 set when `marker` is or `mark` says so.
  [[nodiscard]] QueueTicket record_with_ticket(std::string_view key, bool marker, KeyMark mark = KeyMark::Plain);

  // Journals a change of every key in `keys` under one new sequence number (watched bit set, no open-write
  // marker) and hands out its ticket.
  [[nodiscard]] QueueTicket record_keys_with_ticket(std::span<const std::string_view> keys);

  // Journals the changes of many keys at once (a bulk load): their distinct hashes under one new sequence
  // number, watched bit set, no ticket. A batch too large for the bound is dropped as it is recorded: its
  // sequence number becomes the floor, so every earlier position is stale. An empty list records nothing.
  void record_batch(std::span<const std::string_view> keys);

  // A change of everything (a reset): every earlier position becomes stale. Only open-write markers are kept.
  void record_global();

  // The position a reader should start from: before the oldest outstanding ticket.
  [[nodiscard]] JournalPosition stable_position();
  // The position before the oldest write still in progress.
  [[nodiscard]] JournalPosition first_open_entry();
  // Refuses when a watched key changed since `since` (or the history since then is gone); otherwise records
  // the changed keys under one new sequence number.
  [[nodiscard]] JournalCheck record_if_unchanged(std::uint64_t mode, std::uint64_t since,
                                                 std::span<const std::string_view> watched,
                                                 std::span<const std::string_view> changed);

  // Whether none of `users` changed after `since` (with `marked_only`, only changes carrying the watched bit
  // count); false when the history since then is gone.
  [[nodiscard]] bool is_current(std::uint64_t since, std::span<const std::string_view> users, bool marked_only);

  // Whether an entry newer than `cutoff` carries `key_hash` (a normalised 63-bit hash) in its low bits, and,
  // with `marked_only`, has bit 63 set; walked from the newest entry back.
  [[nodiscard]] bool has_change_since(std::uint64_t cutoff, std::uint64_t key_hash, bool marked_only);

  // Read-only views for tests and diagnostics.
  struct Snapshot {
    std::deque<JournalChange> changes;
    std::uint64_t seq = 0;
    std::uint64_t floor = 0;
    std::uint64_t holders = 0;
    std::uint64_t first_held_seq = 0;
  };
  [[nodiscard]] Snapshot snapshot();

  explicit ChangeJournal(std::uint64_t seq, std::uint64_t floor) : seq_(seq), floor_(floor) {}

 private:
  friend class QueueTicket;
  class Guard;

  void record_locked(std::uint64_t seq, std::uint64_t key);
  void append_locked(std::uint64_t seq, std::uint64_t key);
  // Forgets the history up to the current sequence number, open-write markers aside.
  void drop_history_locked();
  void prune_locked();
  // Takes a ticket's sequence number; the caller builds the ticket.
  std::uint64_t open_ticket_locked() noexcept;
  void release_ticket(bool marker, std::uint64_t seq) noexcept;

  std::mutex mutex_;
  bool poisoned_ = false;
  std::deque<JournalChange> changes_;
  std::uint64_t seq_;
  std::uint64_t floor_;
  std::uint64_t holders_ = 0;
  std::uint64_t first_held_seq_ = 0;
};

// `ring_first_open_entry` under its historical name.
[[nodiscard]] inline JournalPosition ring_first_open_entry(ChangeJournal& journal) {
  return journal.first_open_entry();
}

}  // namespace zadazi::store
