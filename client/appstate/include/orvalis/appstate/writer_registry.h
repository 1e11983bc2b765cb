// The one registry per client through which the writers of a collection's stored app state take turns:
// a sync while it fetches and applies, an outgoing patch while it is sent, a restore while it installs a
// snapshot. A second writer of the same collection waits for the first (at most 450 seconds or the
// caller's deadline), gives up, or leaves the work to the sync already under way. Also the scope that
// bounds one piece of sync work, and the outcome a sync reports.
#pragma once

#include <zadazi/appstate/patch_name.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvalis::appstate {

using zadazi::appstate::WAPatchName;

enum class ScopeLapse : std::uint8_t { Retired, Expired };
[[nodiscard]] std::string_view scope_lapse_name(ScopeLapse lapse) noexcept;

struct SyncScope {
  std::optional<zadazi::runtime::TimePoint> deadline;
  std::uint64_t generation = 0;

  // None while the connection generation is the same and the deadline (if any) lies ahead; a changed
  // generation wins over a passed deadline.
  [[nodiscard]] std::optional<ScopeLapse> lapse(std::uint64_t current_generation,
                                                zadazi::runtime::TimePoint now) const noexcept;
};

struct AppStateSyncOutcome {
  std::vector<WAPatchName> synced;
  std::vector<WAPatchName> fatal;
  std::vector<WAPatchName> retryable;
  std::vector<WAPatchName> skipped;
  bool asked_server = false;
};

// "[CriticalBlock, RegularHigh]".
[[nodiscard]] std::string debug_names(const std::vector<WAPatchName>& names);

enum class WriterKind : std::uint8_t { Sync = 0, PatchSend = 1 };
[[nodiscard]] std::string_view writer_kind_name(WriterKind kind) noexcept;

enum class ReserveMode : std::uint8_t { SkipIfSyncing = 0, Wait = 1, NoWait = 2 };

class CollectionWriterRegistry;

// One reservation; releasing it (or dropping it) removes the entry only while it is still this one's, and
// wakes every waiter either way.
class CollectionWriterGuard {
 public:
  CollectionWriterGuard() = default;
  CollectionWriterGuard(std::shared_ptr<CollectionWriterRegistry> registry, std::uint64_t ticket,
                        WAPatchName collection) noexcept
      : registry_(std::move(registry)), ticket_(ticket), collection_(collection) {}
  CollectionWriterGuard(CollectionWriterGuard&& other) noexcept { *this = std::move(other); }
  CollectionWriterGuard& operator=(CollectionWriterGuard&& other) noexcept;
  CollectionWriterGuard(const CollectionWriterGuard&) = delete;
  CollectionWriterGuard& operator=(const CollectionWriterGuard&) = delete;
  ~CollectionWriterGuard() { release(); }

  void release() noexcept;
  [[nodiscard]] std::uint64_t ticket() const noexcept { return ticket_; }
  [[nodiscard]] WAPatchName collection() const noexcept { return collection_; }
  [[nodiscard]] bool holds() const noexcept { return registry_ != nullptr; }

 private:
  std::shared_ptr<CollectionWriterRegistry> registry_;
  std::uint64_t ticket_ = 0;
  WAPatchName collection_ = WAPatchName::Unknown;
};

struct NotReserved {
  bool gave_up = false;  // false: an equivalent sync holds the collection
};
using Reservation = std::variant<CollectionWriterGuard, NotReserved>;

class CollectionWriterRegistry : public std::enable_shared_from_this<CollectionWriterRegistry> {
 public:
  static constexpr std::chrono::seconds kWaitLimit{450};

  // A guard, or the kind of the writer that holds the collection. Every attempt takes a ticket.
  [[nodiscard]] std::variant<CollectionWriterGuard, WriterKind> try_reserve(WAPatchName collection, WriterKind kind);
  [[nodiscard]] bool is_held(WAPatchName collection) const;
  // Notified by every release.
  [[nodiscard]] zadazi::runtime::EventListener listen_released() const { return released_.listen(); }

  // Reserves the collection as a Sync writer; waits for a holder as the mode says, at most 450 seconds or
  // until the deadline.
  [[nodiscard]] zadazi::runtime::Task<Reservation> reserve(zadazi::runtime::Runtime& runtime,
                                                           std::optional<zadazi::runtime::TimePoint> deadline,
                                                           WAPatchName collection, ReserveMode mode);

 private:
  friend class CollectionWriterGuard;
  struct Entry {
    std::uint64_t ticket = 0;
    WriterKind kind = WriterKind::Sync;
  };
  void release(WAPatchName collection, std::uint64_t ticket) noexcept;

  mutable std::mutex mutex_;
  std::map<WAPatchName, Entry> entries_;
  std::atomic<std::uint64_t> tickets_{0};
  zadazi::runtime::Event released_;
};

}  // namespace orvalis::appstate
