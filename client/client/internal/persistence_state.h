// The client's persistence state behind persistence_ops.h and app_state_link.h, made on first use.
#pragma once

#include <orvalis/persistence/coordination.h>
#include <orvalis/persistence/sent_message_cache.h>
#include <orvalis/persistence/skdm_targets.h>
#include <orvalis/persistence/snapshot_recovery_queue.h>
#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/event.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace orvalis::client {

class Client;
class AppStateSync;
class AppStateLink;
class ResendRequests;

struct PersistenceState {
  persistence::KeyedShards shards;
  persistence::TopologyLeaseRegistry topology;
  std::unique_ptr<persistence::SentMessageCache> sent_messages;
  std::mutex pair_mutex;  // never held across a suspension
  std::optional<zadazi::runtime::Sender<std::monostate>> pair_waiter;
  std::shared_ptr<persistence::SnapshotRecoveryQueue> recoveries;
  std::shared_ptr<AppStateLink> app_state;
  // The retry and resend requests of the follow-up tasks; none until their paths install them (under
  // pair_mutex).
  std::shared_ptr<ResendRequests> resend_requests;
  // The sender-key distribution check of group sends; made on first use, none without a device registry.
  std::once_flag skdm_once;
  std::unique_ptr<persistence::SkdmTargetResolver> skdm;
  // Woken at every switch of inbound processing to live mode.
  zadazi::runtime::Event drain_transition;
  // Repeated occurrences dropped from the commit batch's retained batches.
  std::atomic<std::uint64_t> retained_duplicates{0};
};

[[nodiscard]] PersistenceState& persistence_state(Client& client);

}  // namespace orvalis::client
