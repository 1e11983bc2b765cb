// The assembled state of a Client, for the client's own source files.
#pragma once

#include <orvalis/persistence/flush_scope.h>
#include <orvalis/persistence/msg_secret_buffer.h>
#include <orvalis/persistence/persistence_manager.h>
#include <zadazi/runtime/cancel_token.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/semaphore.h>

#include <mutex>
#include <unordered_set>

#include "internal/shared_cells.h"
#include "orvalis/client/client.h"
#include "orvalis/client/durability_hooks.h"
#include "orvalis/client/offers_in_flight.h"
#include "orvalis/client/offline_resume.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/connection/connection_activity.h"
#include "orvalis/connection/transport_events.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/http/http_client.h"
#include "orvalis/runtime_impl/link_join.h"
#include "orvalis/runtime_impl/session_inflight.h"
#include "orvalis/transport/transport.h"
#include "zadazi/iq/message_id.h"
#include "zadazi/noise/framing.h"
#include "zadazi/socket/noise_socket.h"

namespace orvalis::client {

class InboundDurability;
class InboundRoad;    // the road of a received stanza: inbound_road.cpp
struct PairingLink;   // pairing: pairing_link.cpp
struct DevicesLink;   // devices: devices_link.cpp
struct PreKeysState;  // prekeys: prekeys_link.cpp
struct MediaLink;     // media: media_link.cpp
struct HistorySyncState;  // history sync: history_sync.cpp
struct GroupKeyLocks;     // groups: group_routing.cpp
struct PersistenceState;
class VoipMediaBackend;
struct ReceiptQueue;  // delivery receipts: delivery_receipts.cpp
class ResendRateLimiter;

// The parts of one installed connection.
struct ConnectionParts {
  std::shared_ptr<transport::Transport> transport;
  std::unique_ptr<TransportEvents> events;
  std::shared_ptr<zadazi::socket::NoiseSocket> socket;
  std::optional<zadazi::noise::FrameBuffer> frames;  // what arrived behind the handshake
};

struct Client::Impl {
  ClientServices services;
  ClientOptions options;
  std::shared_ptr<EventBus> event_bus = std::make_shared<EventBus>();
  Lifecycle lifecycle;
  ConnectionActivity activity;
  std::unique_ptr<RoutingState> routing;
  // Made after the routing state it runs over, and gone before it.
  std::unique_ptr<InboundRoad> road;

  std::shared_ptr<persistence::ShutdownSignal> shutdown = std::make_shared<persistence::ShutdownSignal>();
  std::shared_ptr<std::atomic<std::uint64_t>> app_state_bootstrap_gate =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  zadazi::runtime::Event lifecycle_event;
  zadazi::runtime::Event ready_event;
  zadazi::runtime::Event connected_event;
  zadazi::runtime::Event reconnect_request_event;

  mutable std::mutex disconnect_reason_mutex;
  std::optional<TerminationReason> disconnect_reason;
  // Why this side ended a connection it did not mean to keep (the keepalive giving up on a silent server):
  // published as its Disconnected although the reconnect it asks for is expected.
  std::optional<DisconnectReason> forced_end;
  mutable std::mutex notice_mutex;
  std::optional<std::string> connection_notice;

  // Connection slots; short locks, never held across a suspension.
  zadazi::runtime::AsyncMutex connection_install_lock;
  zadazi::runtime::AsyncMutex cleanup_lock;
  mutable std::mutex slots_mutex;
  std::shared_ptr<transport::Transport> transport;
  std::unique_ptr<TransportEvents> transport_events;
  std::optional<zadazi::noise::FrameBuffer> pending_frames;
  mutable std::mutex noise_socket_mutex;
  std::shared_ptr<zadazi::socket::NoiseSocket> noise_socket;

  void install(std::shared_ptr<transport::Transport> t, std::unique_ptr<TransportEvents> e,
               std::shared_ptr<zadazi::socket::NoiseSocket> s, zadazi::noise::FrameBuffer f) {
    {
      std::lock_guard lock(slots_mutex);
      transport = std::move(t);
      transport_events = std::move(e);
      pending_frames.emplace(std::move(f));
    }
    std::lock_guard lock(noise_socket_mutex);
    noise_socket = std::move(s);
  }
  // Empties the three slots.
  [[nodiscard]] ConnectionParts take() {
    ConnectionParts out;
    {
      std::lock_guard lock(slots_mutex);
      out.transport = std::move(transport);
      out.events = std::move(transport_events);
      out.frames = std::move(pending_frames);
      pending_frames.reset();
    }
    std::lock_guard lock(noise_socket_mutex);
    out.socket = std::move(noise_socket);
    return out;
  }
  mutable std::mutex token_mutex;
  zadazi::runtime::CancelToken connection_token;

  mutable std::mutex gate_mutex;
  ProcessingGate gate;
  std::uint32_t worker_count = 1;

  zadazi::iq::RequestIdGenerator request_ids;
  std::atomic<std::int64_t> server_time_offset_ms{0};

  mutable std::mutex presence_mutex;
  std::unordered_set<zadazi::binary::Jid, zadazi::binary::JidHash, zadazi::binary::JidEqual> presence;

  std::mutex keepalive_mutex;
  zadazi::runtime::TaskHandle keepalive;

  std::atomic<std::uint32_t> resume_failure_count{0};
  std::atomic<bool> skip_history_sync{false};
  std::atomic<bool> ab_props_fetch_enabled{true};
  std::atomic<bool> auto_available_presence{true};

  // Client operations: the own presence and the unified-session stanza.
  std::mutex unified_session_mutex;
  std::optional<std::string> last_unified_session_id;
  std::atomic<std::uint64_t> unified_session_sequence{0};
  std::atomic<std::uint32_t> presence_available{0};

  // --- call-link joins ---
  LinkJoins link_joins;
  // Inbound durability and offline sync: the receive path's batch behind its contract, the quiesce and
  // settle locks, the outstanding durable writes, the offline-sync markers and the offline-resume slot.
  mutable std::mutex durability_mutex;
  std::shared_ptr<InboundDurability> durability;
  // The application's hooks, set by the builder before any task sees the client; read by the receive path.
  ClientDurabilityConfig durability_hooks;
  zadazi::runtime::AsyncMutex drain_quiesce_lock;
  zadazi::runtime::AsyncMutex drain_settle_lock;
  std::shared_ptr<persistence::FlushScope> flush_scope = persistence::FlushScope::create();
  zadazi::runtime::AsyncMutex offline_sync_finish_lock;
  std::atomic<std::uint64_t> offline_sync_claimed{0};
  std::atomic<std::uint64_t> offline_sync_published{0};
  std::atomic<bool> offline_sync_done{false};
  zadazi::runtime::Event offline_sync_event;
  OfflineResumeSlot offline_resume;
  // The ib stanza's known-child warnings already given (1: tos, 2: recovery_nonce).
  std::atomic<std::uint8_t> ib_known_child_marks{0};
  // pairing: the linking state (pair-code session, QR session's senders), made on first use.
  std::once_flag pairing_once;
  std::shared_ptr<PairingLink> pairing;
  // devices: the device registry with its LID mapping, device changes and look-up, made on first use.
  std::once_flag devices_once;
  std::shared_ptr<DevicesLink> devices;
  // prekeys: the pre-key lock and the primary-identity bootstraps in flight, made on first use.
  std::once_flag prekeys_once;
  std::shared_ptr<PreKeysState> prekeys;
  // Session establishment (e2e_sessions.cpp): the devices being worked on and the outcome counters.
  std::shared_ptr<runtime_impl::SessionInflight> session_inflight = std::make_shared<runtime_impl::SessionInflight>();
  std::shared_ptr<runtime_impl::SessionEstablishmentCounters> session_counters =
      std::make_shared<runtime_impl::SessionEstablishmentCounters>();

  // --- caches (client_caches.cpp): built by build_caches when the client is created.
  std::shared_ptr<ClientCaches> caches;
  std::shared_ptr<MemoryBudget> memory_budget;
  std::shared_ptr<ClientSignalOperations> signal_operations;
  std::shared_ptr<ResendRateLimiter> resend_limiter;  // resends into one chat in answer to retry receipts
  // --- end of caches
  // Persistence: coordination locks and the sent-message cache (persistence_ops.cpp), made on first use.
  std::once_flag persistence_once;
  std::shared_ptr<PersistenceState> persistence_state;
  // Shared cells of the feature operations (shared_cells.h), made once by create.
  ClientSharedCells shared_cells;
  // The buffered message secrets (msg_secrets_link.h), made on first use; flushed by the disconnect.
  std::mutex msg_secrets_mutex;
  std::shared_ptr<persistence::MsgSecretBuffer> msg_secrets;
  // The delivery receipt queue and its sender task (delivery_receipts.h), made on first use.
  std::once_flag receipt_queue_once;
  std::shared_ptr<ReceiptQueue> receipt_queue;
  // The VoIP media backend's set-once slot (voip_backend.h), filled by the builder.
  mutable std::mutex voip_mutex;
  std::shared_ptr<VoipMediaBackend> voip;
  std::shared_ptr<OffersInFlight> offers_in_flight = std::make_shared<OffersInFlight>();
  // media: the media connection and the media buffer budget (media_link.h), made on first use.
  std::once_flag media_once;
  std::shared_ptr<MediaLink> media;
  // history sync: the processing permits, the accounting and the job queue (history_sync.h), made on first use.
  std::once_flag history_sync_once;
  std::shared_ptr<HistorySyncState> history_sync;
  // groups: one lock per group key for fetching and storing its routing record (group_routing.h).
  std::once_flag group_locks_once;
  std::shared_ptr<GroupKeyLocks> group_locks;
};

// Builds the caches block from the options' cache configuration.
void build_caches(Client::Impl& impl);

}  // namespace orvalis::client
