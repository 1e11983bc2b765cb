#include "zadazi/store/change_journal.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "zadazi/crypto/siphash.h"

namespace zadazi::store {
namespace {

const crypto::SipKey& journal_hash_key() {
  static const crypto::SipKey key = crypto::random_sip_key();
  return key;
}

bool is_keyed(std::uint64_t word) noexcept { return (word & kKeyedBit) != 0 && word != kOpenWriteMarker; }

}  // namespace

std::uint64_t journal_key_hash(std::string_view key) noexcept {
  return normalise_key_hash(crypto::siphash13_text(journal_hash_key(), key));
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

QueueTicket::QueueTicket(QueueTicket&& other) noexcept
    : marker_(other.marker_), seq_(other.seq_), journal_(std::move(other.journal_)) {}

QueueTicket& QueueTicket::operator=(QueueTicket&& other) noexcept {
  if (this != &other) {
    release();
    marker_ = other.marker_;
    seq_ = other.seq_;
    journal_ = std::move(other.journal_);
  }
  return *this;
}

QueueTicket::~QueueTicket() { release(); }

void QueueTicket::release() noexcept {
  if (journal_ == nullptr) return;
  journal_->release_ticket(marker_, seq_);
  journal_.reset();
}

void ChangeJournal::release_ticket(bool marker, std::uint64_t seq) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holders_ != 0) --holders_;
  if (!marker) return;
  const auto it = std::find(changes_.begin(), changes_.end(), JournalChange{seq, kOpenWriteMarker});
  if (it != changes_.end()) changes_.erase(it);
}

void ChangeJournal::record(std::uint64_t seq, std::uint64_t key) {
  Guard guard(*this);
  record_locked(seq, key);
}

void ChangeJournal::record_locked(std::uint64_t seq, std::uint64_t key) {
  if (is_keyed(key)) {
    for (auto it = changes_.rbegin(); it != changes_.rend() && it->seq == seq; ++it) {
      if (it->key == key) return;  // already recorded under this sequence number
    }
  }
  append_locked(seq, key);
}

void ChangeJournal::append_locked(std::uint64_t seq, std::uint64_t key) {
  if (changes_.empty() && floor_ != 0) changes_.push_back({floor_, 0});
  changes_.push_back({seq, key});
  if (changes_.size() >= kJournalBound) prune_locked();
}

// Drops the oldest quarter of the history and leaves a floor entry saying how far back it still reaches.
// Open-write markers are kept: they name writes still in progress, which readers must keep seeing.
void ChangeJournal::prune_locked() {
  const std::size_t drop = changes_.size() / 4;
  std::deque<JournalChange> markers;
  std::uint64_t dropped_upto = floor_;
  for (std::size_t i = 0; i < drop; ++i) {
    const JournalChange c = changes_.front();
    changes_.pop_front();
    if (c.key == kOpenWriteMarker) {
      markers.push_back(c);
    } else {
      dropped_upto = std::max(dropped_upto, c.seq);
    }
  }
  // Changes that share the last dropped sequence number are no longer complete either.
  while (!changes_.empty() && changes_.front().seq <= dropped_upto) {
    const JournalChange c = changes_.front();
    changes_.pop_front();
    if (c.key == kOpenWriteMarker) markers.push_back(c);
  }
  floor_ = dropped_upto;
  for (auto it = markers.rbegin(); it != markers.rend(); ++it) changes_.push_front(*it);
  changes_.push_front({floor_, 0});
}

std::uint64_t ChangeJournal::open_ticket_locked() noexcept {
  if (holders_ == 0) first_held_seq_ = seq_;
  if (seq_ != kJournalExhausted) ++seq_;
  ++holders_;
  return seq_;
}

QueueTicket ChangeJournal::record_with_ticket(std::string_view key, bool marker, KeyMark mark) {
  Guard guard(*this);  // a poisoned journal is taken over and used normally here
  const std::uint64_t seq = open_ticket_locked();
  if (seq != kJournalExhausted) {
    if (marker) record_locked(seq, kOpenWriteMarker);
    const bool watched = marker || mark == KeyMark::Watched;
    record_locked(seq, journal_key_hash(key) | (watched ? kKeyedBit : 0));
  }
  return QueueTicket(marker, seq, shared_from_this());
}

QueueTicket ChangeJournal::record_keys_with_ticket(std::span<const std::string_view> keys) {
  Guard guard(*this);
  const std::uint64_t seq = open_ticket_locked();
  if (seq != kJournalExhausted) {
    for (const auto key : keys) record_locked(seq, journal_key_hash(key) | kKeyedBit);
  }
  return QueueTicket(false, seq, shared_from_this());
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
  for (const std::uint64_t h : hashes) append_locked(seq_, h | kKeyedBit);
}

void ChangeJournal::record_global() {
  Guard guard(*this);
  if (seq_ == kJournalExhausted) return;
  ++seq_;
  if (seq_ == kJournalExhausted) return;
  drop_history_locked();
}

void ChangeJournal::drop_history_locked() {
  floor_ = seq_;
  std::deque<JournalChange> markers;
  for (const auto& c : changes_) {
    if (c.key == kOpenWriteMarker) markers.push_back(c);
  }
  if (markers.size() >= kJournalBound) {
    seq_ = kJournalExhausted;
    return;
  }
  changes_ = std::move(markers);
  if (!changes_.empty()) changes_.push_front({floor_, 0});
}

JournalPosition ChangeJournal::stable_position() {
  Guard guard(*this);
  if (poisoned_ || seq_ == kJournalExhausted) return {false, holders_ != 0 ? first_held_seq_ : seq_};
  return {true, holders_ != 0 ? first_held_seq_ : seq_};
}

JournalPosition ChangeJournal::first_open_entry() {
  Guard guard(*this);
  if (poisoned_) return {false, 0};
  if (seq_ == kJournalExhausted) return {false, kJournalExhausted};
  for (const auto& c : changes_) {
    if (c.key == kOpenWriteMarker) return {true, c.seq == 0 ? 0 : c.seq - 1};
  }
  return {true, seq_};
}

JournalCheck ChangeJournal::record_if_unchanged(std::uint64_t mode, std::uint64_t since,
                                                std::span<const std::string_view> watched,
                                                std::span<const std::string_view> changed) {
  std::optional<QueueTicket> ticket;
  {
    Guard guard(*this);
    if (poisoned_ || mode != 1) return {};
    if (!changes_.empty() ? (changes_.front().key == 0 && changes_.front().seq > since) : floor_ > since) return {};
    if (since > seq_ || seq_ == kJournalExhausted) return {};
    for (const auto key : watched) {
      const std::uint64_t h = journal_key_hash(key);
      for (auto it = changes_.rbegin(); it != changes_.rend() && it->seq > since; ++it) {
        if (is_keyed(it->key) && (it->key & ~kKeyedBit) == h) return {};
      }
    }
    if (changed.empty()) return {true, std::nullopt};
    const std::uint64_t seq = open_ticket_locked();
    if (seq != kJournalExhausted) {
      record_locked(seq, kOpenWriteMarker);
      for (const auto key : changed) record_locked(seq, journal_key_hash(key) | kKeyedBit);
    }
    ticket.emplace(QueueTicket(true, seq, shared_from_this()));
  }
  // Dropping the ticket takes the mutex again, so it happens after the guard is gone.
  if (ticket->seq() == kJournalExhausted) return {};
  return {true, std::move(ticket)};
}

bool ChangeJournal::is_current(std::uint64_t since, std::span<const std::string_view> users, bool marked_only) {
  Guard guard(*this);
  if (poisoned_ || seq_ == kJournalExhausted || since > seq_ || since < floor_) return false;
  if (!changes_.empty() && changes_.front().key == 0 && changes_.front().seq > since) return false;
  for (const auto user : users) {
    const std::uint64_t h = journal_key_hash(user);
    for (auto it = changes_.rbegin(); it != changes_.rend() && it->seq > since; ++it) {
      if (it->key == 0 || it->key == kOpenWriteMarker) continue;
      if (marked_only && (it->key & kKeyedBit) == 0) continue;
      if ((it->key & ~kKeyedBit) == h) return false;
    }
  }
  return true;
}

bool ChangeJournal::has_change_since(std::uint64_t cutoff, std::uint64_t key_hash, bool marked_only) {
  Guard guard(*this);
  for (auto it = changes_.rbegin(); it != changes_.rend() && it->seq > cutoff; ++it) {
    const std::uint64_t low = it->key & ~kKeyedBit;
    if (low != 0 && low == key_hash && (!marked_only || (it->key & kKeyedBit) != 0)) return true;
  }
  return false;
}

ChangeJournal::Snapshot ChangeJournal::snapshot() {
  Guard guard(*this);
  return {changes_, seq_, floor_, holders_, first_held_seq_};
}

}  // namespace zadazi::store
