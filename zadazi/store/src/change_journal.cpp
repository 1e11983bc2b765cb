#include "zadazi/store/change_journal.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "zadazi/crypto/siphash.h"

namespace zadazi::store {
namespace {

const crypto::SipKey& global_hash_key() {
  static const crypto::SipKey key = crypto::random_sip_key();
  return key;
}

// A change of a user: non-zero low 63 bits (neither a floor marker nor an open marker).
bool names_user(std::uint64_t word) noexcept { return (word & ~kKeyedBit) != 0; }
bool is_marked_change(std::uint64_t word) noexcept { return (word & kKeyedBit) != 0 && names_user(word); }

}  // namespace

std::uint64_t hash_with_global_state(std::string_view bytes) noexcept {
  return crypto::siphash13_text(global_hash_key(), bytes);
}

std::uint64_t journal_key_hash(std::string_view key) noexcept {
  return normalise_key_hash(hash_with_global_state(key));
}

// Holds the mutex; a holder that leaves by an exception marks the journal poisoned. A poisoned journal is
// still locked and unlocked normally: each operation decides what poisoning means for its answer.
class ChangeJournal::Guard {
 public:
  explicit Guard(ChangeJournal& j) : j_(j), lock_(j.mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~Guard() {
    if (std::uncaught_exceptions() > exceptions_) j_.poisoned_ = true;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  ChangeJournal& j_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

std::shared_ptr<ChangeJournal> ChangeJournal::create(std::uint64_t seq, std::uint64_t floor) {
  return std::make_shared<ChangeJournal>(seq, floor);
}

ChangeTicket::ChangeTicket(ChangeTicket&& other) noexcept
    : with_marker_(other.with_marker_), seq_(other.seq_), journal_(std::move(other.journal_)) {}

ChangeTicket& ChangeTicket::operator=(ChangeTicket&& other) noexcept {
  if (this != &other) {
    drop();
    with_marker_ = other.with_marker_;
    seq_ = other.seq_;
    journal_ = std::move(other.journal_);
  }
  return *this;
}

void ChangeTicket::drop() noexcept {
  if (journal_ == nullptr) return;
  journal_->close_ticket(with_marker_, seq_);
  journal_.reset();
}

void ChangeJournal::close_ticket(bool with_marker, std::uint64_t seq) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_tickets_ != 0) --open_tickets_;
  if (!with_marker) return;
  const auto it = std::find(entries_.begin(), entries_.end(), JournalChange{seq, kOpenWriteMarker});
  if (it != entries_.end()) entries_.erase(it);
}

void ChangeJournal::record(std::uint64_t seq, std::uint64_t key) {
  Guard guard(*this);
  record_locked(seq, key);
}

// A marked change already recorded under this sequence number is not recorded twice. The list is bounded:
// the oldest change makes room and lifts the floor above itself; markers are never pruned.
void ChangeJournal::record_locked(std::uint64_t seq, std::uint64_t key) {
  if (key > kKeyedBit) {
    for (auto it = entries_.rbegin(); it != entries_.rend() && it->seq == seq; ++it) {
      if (it->key == key) return;
    }
  }
  if (entries_.empty() && floor_ != 0) entries_.push_back({floor_, 0});
  while (entries_.size() >= kJournalBound) {
    if (!prune_one_locked()) return;
  }
  entries_.push_back({seq, key});
}

bool ChangeJournal::prune_one_locked() {
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [](const JournalChange& c) { return names_user(c.key); });
  if (it == entries_.end()) {
    seq_ = kJournalExhausted;
    return false;
  }
  const JournalChange removed = *it;
  entries_.erase(it);
  const std::uint64_t above = removed.seq == kJournalExhausted ? removed.seq : removed.seq + 1;
  floor_ = std::max(floor_, above);
  if ((removed.key & kKeyedBit) != 0) {
    // A marked change is what `begin_if_current` trusts the front floor for.
    if (!entries_.empty() && entries_.front().key == 0) {
      entries_.front().seq = std::max(entries_.front().seq, above);
    } else {
      entries_.push_front({above, 0});
    }
  }
  return true;
}

std::uint64_t ChangeJournal::open_ticket_locked() noexcept {
  if (open_tickets_ == 0) first_open_ = seq_;
  if (seq_ != kJournalExhausted) ++seq_;
  ++open_tickets_;
  return seq_;
}

ChangeTicket ChangeJournal::begin(std::string_view user, bool with_marker, KeyMark mark) {
  Guard guard(*this);  // a poisoned journal is taken over and used normally here
  const std::uint64_t seq = open_ticket_locked();
  if (seq != kJournalExhausted) {
    if (with_marker) record_locked(seq, kOpenWriteMarker);
    const bool watched = with_marker || mark == KeyMark::Watched;
    record_locked(seq, journal_key_hash(user) | (watched ? kKeyedBit : 0));
  }
  return ChangeTicket(with_marker, seq, shared_from_this());
}

std::optional<CurrentTicket> ChangeJournal::begin_if_current(std::optional<std::uint64_t> since,
                                                             std::span<const std::string_view> check,
                                                             std::span<const std::string_view> record) {
  std::optional<ChangeTicket> ticket;
  std::uint64_t seq = 0;
  {
    Guard guard(*this);
    if (poisoned_ || !since || seq_ == kJournalExhausted || seq_ < *since) return std::nullopt;
    if (entries_.empty() ? *since < floor_ : (entries_.front().key == 0 && *since < entries_.front().seq))
      return std::nullopt;
    for (const auto user : check) {
      const std::uint64_t h = journal_key_hash(user);
      for (auto it = entries_.rbegin(); it != entries_.rend() && it->seq > *since; ++it) {
        if (is_marked_change(it->key) && (it->key & ~kKeyedBit) == h) return std::nullopt;
      }
    }
    if (!record.empty()) {
      const std::uint64_t opened = open_ticket_locked();
      if (opened != kJournalExhausted) {
        record_locked(opened, kOpenWriteMarker);
        for (const auto user : record) record_locked(opened, journal_key_hash(user) | kKeyedBit);
      }
      ticket.emplace(ChangeTicket(true, opened, shared_from_this()));
    }
    seq = seq_;
  }
  // Dropping the ticket takes the mutex again, so it happens after the guard is gone.
  if (seq == kJournalExhausted) return std::nullopt;
  return CurrentTicket{std::move(ticket), seq};
}

JournalCheck ChangeJournal::record_if_unchanged(std::uint64_t mode, std::uint64_t since,
                                                std::span<const std::string_view> watched,
                                                std::span<const std::string_view> changed) {
  if (mode != 1) return {};
  auto current = begin_if_current(since, watched, changed);
  if (!current) return {};
  return {true, std::move(current->ticket)};
}

ChangeTicket ChangeJournal::record_keys_with_ticket(std::span<const std::string_view> keys) {
  Guard guard(*this);
  const std::uint64_t seq = open_ticket_locked();
  if (seq != kJournalExhausted) {
    for (const auto key : keys) record_locked(seq, journal_key_hash(key) | kKeyedBit);
  }
  return ChangeTicket(false, seq, shared_from_this());
}

void ChangeJournal::record_batch(std::span<const std::string_view> keys) {
  if (keys.empty()) return;
  std::vector<std::uint64_t> hashes;
  hashes.reserve(keys.size());
  for (const auto key : keys) hashes.push_back(journal_key_hash(key));
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  Guard guard(*this);
  if (seq_ == kJournalExhausted) return;
  ++seq_;
  if (seq_ == kJournalExhausted) return;
  // Recording a batch this large would only prune it again entry by entry.
  if (hashes.size() >= kJournalBound) {
    drop_history_locked();
    return;
  }
  for (const std::uint64_t h : hashes) record_locked(seq_, h | kKeyedBit);
}

ChangeTicket ChangeJournal::begin_global(bool with_marker) {
  Guard guard(*this);
  const std::uint64_t seq = open_ticket_locked();
  if (seq != kJournalExhausted) {
    if (with_marker) record_locked(seq, kOpenWriteMarker);
    drop_history_locked();
  }
  return ChangeTicket(with_marker, seq, shared_from_this());
}

void ChangeJournal::drop_history_locked() {
  floor_ = seq_;
  std::deque<JournalChange> markers;
  for (const auto& c : entries_) {
    if (c.key == kOpenWriteMarker) markers.push_back(c);
  }
  if (markers.size() >= kJournalBound) {
    seq_ = kJournalExhausted;
    return;
  }
  entries_ = std::move(markers);
  if (!entries_.empty()) entries_.push_front({floor_, 0});
}

std::optional<std::uint64_t> ChangeJournal::snapshot() {
  Guard guard(*this);
  if (poisoned_ || seq_ == kJournalExhausted) return std::nullopt;
  return open_tickets_ != 0 ? first_open_ : seq_;
}

std::optional<std::uint64_t> ChangeJournal::stable_sequence() {
  Guard guard(*this);
  if (poisoned_ || seq_ == kJournalExhausted) return std::nullopt;
  for (const auto& c : entries_) {
    if (c.key == kOpenWriteMarker) return c.seq == 0 ? 0 : c.seq - 1;
  }
  return seq_;
}

bool ChangeJournal::is_current(std::optional<std::uint64_t> snapshot, std::span<const std::string_view> users,
                               bool marked_only) {
  Guard guard(*this);
  if (poisoned_ || !snapshot || *snapshot < floor_ || *snapshot > seq_ || seq_ == kJournalExhausted) return false;
  for (const auto user : users) {
    const std::uint64_t h = journal_key_hash(user);
    for (auto it = entries_.rbegin(); it != entries_.rend() && it->seq > *snapshot; ++it) {
      if (!names_user(it->key) || (marked_only && (it->key & kKeyedBit) == 0)) continue;
      if ((it->key & ~kKeyedBit) == h) return false;
    }
  }
  return true;
}

bool ChangeJournal::is_current_any(std::optional<std::uint64_t> snapshot) { return is_current(snapshot, {}, false); }

bool ChangeJournal::has_change_since(std::uint64_t cutoff, std::uint64_t key_hash, bool marked_only) {
  Guard guard(*this);
  for (auto it = entries_.rbegin(); it != entries_.rend() && it->seq > cutoff; ++it) {
    const std::uint64_t low = it->key & ~kKeyedBit;
    if (low != 0 && low == key_hash && (!marked_only || (it->key & kKeyedBit) != 0)) return true;
  }
  return false;
}

ChangeJournal::State ChangeJournal::state() {
  Guard guard(*this);
  return {entries_, seq_, floor_, open_tickets_, first_open_};
}

}  // namespace zadazi::store
