#include "orvalis/persistence/lid_pn_warmup.h"

#include <boost/asio/awaitable.hpp>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvalis/persistence/signal_flusher.h"
#include "platform/log/log.h"

namespace orvalis::persistence {

namespace zs = zadazi::store;

zadazi::runtime::Task<void> warm_up_lid_pn_cache(const store::ProtocolBackend& backend, zs::LidPnCache& cache,
                                                 const zadazi::runtime::Runtime& runtime) {
  auto rows = co_await backend.get_all_lid_mappings();
  if (!rows) {
    (void)cache.take_capture();
    platform::log::warn(kLidPnLogTarget, "Failed to warm up LID-PN cache: {}", store::error_chain(rows.error()));
    co_return;
  }
  if (rows->empty()) {
    platform::log::debug(kLidPnLogTarget, "LID-PN cache warm-up: no entries found in storage");
    (void)cache.take_capture();
    co_return;
  }
  const auto start = runtime.now();
  auto guard = co_await cache.mapping_lock();
  // What was learned live counts only while the cache still holds exactly that mapping.
  std::unordered_set<std::string, zs::KeyedTextHash> live_lids;
  std::unordered_map<std::string, std::int64_t, zs::KeyedTextHash> live_pns;
  if (auto captured = cache.take_capture()) {
    for (const auto& [lid, entry] : captured->by_lid) {
      const auto current = co_await cache.get_entry_by_lid(lid);
      if (current && *current == *entry) live_lids.insert(lid);
    }
    for (const auto& [pn, entry] : captured->by_pn) {
      const auto current = co_await cache.get_entry_by_pn(pn);
      if (current && *current == *entry) live_pns.emplace(pn, entry->created_at);
    }
  }
  std::size_t applied = 0;
  std::vector<std::string_view> changed_keys;
  changed_keys.reserve(rows->size() * 2);
  for (const auto& row : *rows) {
    const auto source = zs::learning_source_from_name(row.learning_source).value_or(zs::LearningSource::Other);
    zs::WarmupHints hints;
    hints.lid_current = live_lids.contains(row.lid);
    if (auto it = live_pns.find(row.phone_number); it != live_pns.end()) hints.pn_created_at = it->second;
    co_await cache.put_mapping(zs::LidPnEntry::make(row.lid, row.phone_number, row.created_at, source), hints, guard);
    // Live mappings on both sides may have won over the row; the stored pair stays reachable by its number.
    const auto by_pn = co_await cache.get_entry_by_pn(row.phone_number);
    if (!by_pn || *by_pn->lid != row.lid) {
      const auto by_lid = co_await cache.get_entry_by_lid(row.lid);
      if (!by_lid || *by_lid->phone_number != row.phone_number) {
        auto pn_text = zs::share_text(row.phone_number);
        auto lid_text = zs::share_text(row.lid);
        co_await cache.remember_unlinked_pair(std::move(pn_text), std::move(lid_text));
      }
    }
    changed_keys.push_back(row.lid);
    changed_keys.push_back(row.phone_number);
    ++applied;
  }
  // One batch for the whole load, still under the mapping lock; a load larger than the journal's bound makes
  // every earlier reader position stale at once.
  cache.journal()->record_batch(changed_keys);
  platform::log::debug(kLidPnLogTarget, "LID-PN cache warmed up with {} entries in {}", applied,
                       debug_duration(runtime.now() - start));
}

}  // namespace orvalis::persistence
