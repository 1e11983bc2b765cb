// The repair of a group chat whose participant hash, as the server acknowledged a sent message, differs
// from the one the message was sent with. The send path installs the fallback that does the repair
// (HandlerHooks::phash_fallback); the routing side decides when to start one, keeps one repair in flight
// per chat and message, and ends it with its connection.
#pragma once

#include <zadazi/runtime/cancel_token.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "orvalis/requests/notification_scope.h"
#include "orvalis/requests/waiter_table.h"

namespace orvalis::client {

class Client;

// Raised again when another mismatch for the same chat and message arrives while its repair runs.
struct RepairSignal {
  zadazi::runtime::Event event;
  std::atomic<std::uint32_t> raised{0};
  void raise() {
    raised.fetch_add(1, std::memory_order_acq_rel);
    event.notify_all();
  }
};

// What the fallback gets: the check, the ack's id and hash, when and on which connection it was seen.
struct PhashRepair {
  PhashCheck check;
  std::optional<std::string> ack_id;
  std::string server_phash;
  std::chrono::sys_time<std::chrono::milliseconds> seen_at;
  std::uint64_t generation = 0;
  zadazi::runtime::TimePoint detected_at{};  // the runtime's clock, for the repair window
  zadazi::runtime::CancelToken cancel;       // the connection's background-task cancellation
  std::shared_ptr<RepairSignal> signal;      // set when the repair is recorded in flight
};

// Repairs in flight, keyed by chat and message id.
class PhashRepairTable {
 public:
  // The new entry's signal, or none when one exists (which is raised instead).
  [[nodiscard]] std::shared_ptr<RepairSignal> record(const std::string& key);
  // Removes the entry only if it is still this signal's.
  void finish(const std::string& key, const std::shared_ptr<RepairSignal>& signal);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<RepairSignal>> entries_;
};

// Starts the installed fallback as a task of the client's runtime, raced against the connection's scope.
// Without an installed fallback nothing starts (there is no send path to repair the chat).
void start_phash_repair(Client& client, PhashCheck check, std::optional<std::string> ack_id, std::string server_phash);

}  // namespace orvalis::client
