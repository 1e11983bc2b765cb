// The shared cells a new client starts with: state of the client's feature operations that tasks reach
// after the call that started them has returned, so each cell is reference-counted and the tasks keep it
// alive. Client::new_shared_cells makes a fresh set; Client::create asks for it once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/group_query.h"
#include "zadazi/binary/address_keys.h"

namespace orvalis::client {

// A record behind its own short lock; never held across a suspension.
template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value;
};

// History-sync jobs in flight. The epoch moves on with every connection teardown, so a job can tell that
// the connection it was admitted on is gone; it starts at 1, leaving 0 for "no connection yet".
struct HistorySyncAccounting {
  std::uint64_t jobs = 0;
  std::uint64_t bytes = 0;
  std::uint64_t peak_jobs = 0;
  std::uint64_t peak_bytes = 0;
  std::uint64_t epoch = 1;
};

struct ClientSharedCells {
  // Group metadata fetches in flight, shared by concurrent callers for one group.
  std::shared_ptr<GroupFetchTable> group_fetches;
  std::shared_ptr<Guarded<HistorySyncAccounting>> history_sync;
  // Requests to the account's primary device still awaiting its answer.
  std::shared_ptr<Guarded<std::vector<zadazi::binary::PrimaryDeviceRequestKey>>> primary_device_requests;
  // The history-sync queue's own reference to the accounting (the same cell as `history_sync`).
  std::shared_ptr<Guarded<HistorySyncAccounting>> history_sync_queue;
  // Inline settings.
  bool seed_msg_secrets_from_history = true;
  bool history_sync_paused = false;
};

}  // namespace orvalis::client
