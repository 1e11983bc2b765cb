// The client's persistence state behind persistence_ops.h and app_state_link.h, made on first use.
#pragma once

#include <orvalis/persistence/coordination.h>
#include <orvalis/persistence/sent_message_cache.h>
#include <orvalis/persistence/snapshot_recovery_queue.h>
#include <zadazi/runtime/channel.h>

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace orvalis::client {

class Client;
class AppStateSync;
class AppStateLink;

struct PersistenceState {
  persistence::KeyedShards shards;
  persistence::TopologyLeaseRegistry topology;
  std::unique_ptr<persistence::SentMessageCache> sent_messages;
  std::mutex pair_mutex;  // never held across a suspension
  std::optional<zadazi::runtime::Sender<std::monostate>> pair_waiter;
  std::shared_ptr<persistence::SnapshotRecoveryQueue> recoveries;
  std::shared_ptr<AppStateLink> app_state;
};

[[nodiscard]] PersistenceState& persistence_state(Client& client);

}  // namespace orvalis::client
