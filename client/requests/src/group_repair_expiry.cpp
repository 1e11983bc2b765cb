#include "internal/group_repair_expiry.h"

#include <zadazi/runtime/timeout.h>

namespace orvalis::client {

zadazi::runtime::Task<void> expire_group_repair_entry(zadazi::runtime::Runtime& runtime,
                                                      std::shared_ptr<GroupRepairTable> table, std::string key,
                                                      std::uint64_t token, ScopeRef scope) {
  if (scope) {
    auto waited = co_await zadazi::runtime_internal::race_for(runtime.sleep(kGroupRepairExpiry), wait_retired(scope),
                                                              zadazi::runtime::RuntimeError::Cancelled);
    if (!waited) co_return;
  } else {
    co_await runtime.sleep(kGroupRepairExpiry);
  }
  std::lock_guard lock(table->mutex);
  const auto it = table->entries.find(key);
  if (it == table->entries.end() || it->second != token) co_return;
  table->entries.erase(it);
  // An emptied table gives its buckets back.
  if (table->entries.empty()) table->entries = {};
}

}  // namespace orvalis::client
