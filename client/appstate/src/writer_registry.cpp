#include "orvalis/appstate/writer_registry.h"

#include <platform/log/log.h>
#include <zadazi/runtime/timeout.h>

#include <algorithm>

namespace orvalis::appstate {

using zadazi::runtime::Task;

namespace {
constexpr std::string_view kWriterLog = "orvalis::client::app_state";
}  // namespace

std::string_view scope_lapse_name(ScopeLapse lapse) noexcept {
  return lapse == ScopeLapse::Retired ? "Retired" : "Expired";
}

std::optional<ScopeLapse> SyncScope::lapse(std::uint64_t current_generation,
                                           zadazi::runtime::TimePoint now) const noexcept {
  if (current_generation != generation) return ScopeLapse::Retired;
  if (deadline && now >= *deadline) return ScopeLapse::Expired;
  return std::nullopt;
}

std::string_view writer_kind_name(WriterKind kind) noexcept { return kind == WriterKind::Sync ? "Sync" : "PatchSend"; }

CollectionWriterGuard& CollectionWriterGuard::operator=(CollectionWriterGuard&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    ticket_ = other.ticket_;
    collection_ = other.collection_;
    other.registry_.reset();
  }
  return *this;
}

void CollectionWriterGuard::release() noexcept {
  if (!registry_) return;
  auto registry = std::move(registry_);
  registry_.reset();
  registry->release(collection_, ticket_);
}

void CollectionWriterRegistry::release(WAPatchName collection, std::uint64_t ticket) noexcept {
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(collection);
    if (it != entries_.end() && it->second.ticket == ticket) entries_.erase(it);
  }
  released_.notify_all();
}

std::variant<CollectionWriterGuard, WriterKind> CollectionWriterRegistry::try_reserve(WAPatchName collection,
                                                                                      WriterKind kind) {
  const auto ticket = tickets_.fetch_add(1);
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(collection); it != entries_.end()) return it->second.kind;
  entries_.emplace(collection, Entry{ticket, kind});
  return CollectionWriterGuard(shared_from_this(), ticket, collection);
}

std::string debug_names(const std::vector<WAPatchName>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += zadazi::appstate::debug_name(names[i]);
  }
  return out + "]";
}

bool CollectionWriterRegistry::is_held(WAPatchName collection) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(collection);
}

Task<Reservation> CollectionWriterRegistry::reserve(zadazi::runtime::Runtime& runtime,
                                                    std::optional<zadazi::runtime::TimePoint> deadline,
                                                    WAPatchName collection, ReserveMode mode) {
  auto first = try_reserve(collection, WriterKind::Sync);
  if (auto* guard = std::get_if<CollectionWriterGuard>(&first)) co_return Reservation(std::move(*guard));
  const auto holder = std::get<WriterKind>(first);
  if (mode == ReserveMode::NoWait) co_return NotReserved{true};
  if (mode == ReserveMode::SkipIfSyncing && holder == WriterKind::Sync) co_return NotReserved{false};

  platform::log::debug(kWriterLog, "Waiting for the {} holding {}", writer_kind_name(holder),
                       zadazi::appstate::debug_name(collection));
  zadazi::runtime::Duration limit = kWaitLimit;
  if (deadline) limit = std::min(limit, std::max(zadazi::runtime::Duration{0}, *deadline - runtime.now()));

  // Listen first, then try: a release between the two is not missed.
  auto wait_for_release = [](CollectionWriterRegistry& self, WAPatchName name) -> Task<CollectionWriterGuard> {
    for (;;) {
      auto listener = self.released_.listen();
      auto again = self.try_reserve(name, WriterKind::Sync);
      if (auto* guard = std::get_if<CollectionWriterGuard>(&again)) co_return std::move(*guard);
      co_await listener.wait();
    }
  };
  auto waiting = wait_for_release(*this, collection);
  auto won = co_await zadazi::runtime::runtime_timeout(runtime, limit, std::move(waiting));
  if (!won) co_return NotReserved{true};
  co_return Reservation(std::move(*won));
}

}  // namespace orvalis::appstate
