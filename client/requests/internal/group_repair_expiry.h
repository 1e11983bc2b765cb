// The send path's table of group repairs in progress, and the task that forgets one entry a minute after
// it was made, unless a newer entry took its place or the connection ended first (a teardown leaves the
// table to the next connection's cleanup).
#pragma once

#include <zadazi/runtime/runtime.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "orvalis/requests/notification_scope.h"

namespace orvalis::client {

inline constexpr std::chrono::seconds kGroupRepairExpiry{60};

struct GroupRepairTable {
  std::mutex mutex;
  // Chat (or chat and message) key -> the token of the entry's own expiry task.
  std::unordered_map<std::string, std::uint64_t> entries;
};

[[nodiscard]] zadazi::runtime::Task<void> expire_group_repair_entry(zadazi::runtime::Runtime& runtime,
                                                                    std::shared_ptr<GroupRepairTable> table,
                                                                    std::string key, std::uint64_t token,
                                                                    ScopeRef scope);

}  // namespace orvalis::client
