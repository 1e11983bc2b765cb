// Client: the protocol client of one linked account. It owns the services it was built from, the event
// bus, the lifecycle record, the current connection's slots (transport, its events, the Noise socket), the
// processing gate, request ids, the server clock offset and the presence subscriptions; every other part
// of the client receives it as a shared reference. Built by ClientBuilder (client_builder.h), driven by
// run(); connect() installs one connection, disconnect() ends the client's work for good.
//
// Routing (the stanza router, IQ waiters, the acknowledgement queue, per-chat queues and the incoming
// stanza path) lives in RoutingState (routing_state.h), owned by the client and reached by routing().
//
// The order in which the client's locks are taken is written down in client/README.md.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/client/cache_config.h"
#include "orvalis/core/client_error.h"
#include "orvalis/core/client_version.h"
#include "orvalis/core/disconnect_reason.h"
#include "orvalis/core/keepalive_watch.h"
#include "orvalis/core/lifecycle_errors.h"
#include "orvalis/core/termination_reason.h"
#include "zadazi/base/bytes.h"
#include "zadazi/binary/jid.h"

namespace zadazi::binary {
class Node;
}
namespace zadazi::iq {
struct MexQuery;
struct MexResponse;
struct UsyncQuery;
struct UsyncResponse;
}  // namespace zadazi::iq
namespace zadazi::socket {
class NoiseSocket;
}
namespace zadazi::runtime {
class AsyncSemaphore;
class Event;
class CancelToken;
}  // namespace zadazi::runtime
namespace orvalis::persistence {
class PersistenceManager;
struct ShutdownSignal;
}  // namespace orvalis::persistence
namespace orvalis::transport {
class TransportFactory;
}
namespace orvalis::http {
class HttpClient;
}
namespace orvalis::store {
class Backend;
}
namespace orvalis::message {
class AddressLock;
}
namespace zadazi::store {
class ProtocolOpError;
struct LidMigrationStats;
enum class EncType : std::uint8_t;
}  // namespace zadazi::store

// --- call-link joins ---
namespace orvalis::runtime_impl {
template <class Entry>
struct LinkJoinState;
}

namespace orvalis::client {

class EventBus;
class OffersInFlight;
class MexError;
struct ClientDurabilityConfig;
class Lifecycle;
struct RunExit;
struct LoopExit;
struct CleanupTarget;
struct ShutdownReport;
enum class ShutdownStepOutcome : std::uint8_t;
enum class Readiness : std::uint8_t;
class ConnectionActivity;
struct RoutingState;
struct ReceivedNode;
class ClientCaches;
class ClientSignalOperations;
class MemoryBudget;

// The version presented when neither a stored one nor a fetch is available.
inline constexpr ClientVersion kBuiltInClientVersion{2, 3000, 1023776543};

// The server certificate root the handshake checks against; none: the service's own.
struct TrustRoot {
  std::array<std::uint8_t, 32> key{};
  std::uint32_t serial = 0;
};

// How stored message secrets expire: by their message's kind, bot secrets only, never, or not stored.
enum class MsgSecretRetention : std::uint8_t { ByKind = 0, BotOnly = 1, NoExpiry = 2, Off = 3 };

struct ClientOptions {
  std::uint32_t worker_count = 0;  // 0: the processors, capped
  bool always_full_handshake = false;
  std::optional<ClientVersion> override_version;
  std::optional<ClientVersion> built_in_version = kBuiltInClientVersion;
  std::string version_url;  // empty: the web host's "/sw.js" over https
  std::optional<TrustRoot> trust_root;
  std::optional<std::vector<std::uint8_t>> edge_routing_info;
  // Unix milliseconds; the system clock when empty.
  std::function<std::int64_t()> wall_clock_ms;
  // Limits of the connection path; tests shorten them.
  std::chrono::nanoseconds version_limit = std::chrono::seconds(20);
  std::chrono::nanoseconds transport_limit = std::chrono::seconds(20);
  std::chrono::nanoseconds handshake_reply_limit = std::chrono::seconds(20);
  KeepaliveTimings keepalive;
  CacheConfig cache_config;
  MsgSecretRetention msg_secret_retention = MsgSecretRetention::ByKind;
};

struct ClientServices {
  std::shared_ptr<zadazi::runtime::Runtime> runtime;
  std::shared_ptr<persistence::PersistenceManager> persistence;
  std::shared_ptr<transport::TransportFactory> transport_factory;
  std::shared_ptr<http::HttpClient> http_client;
  // devices: the persistence manager's own store (device lists, phone-number / LID mapping, identities),
  // when the builder was asked for the device registry; none: no registry.
  std::shared_ptr<const store::Backend> protocol_store = nullptr;
};

// The processing gate: the semaphore every message handler holds a permit of, and its id.
struct ProcessingGate {
  std::shared_ptr<zadazi::runtime::AsyncSemaphore> semaphore;
  std::uint64_t gate_id = 0;
};

struct ClientSharedCells;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Assembles every component; the services must be present (the builder checks them).
  [[nodiscard]] static std::shared_ptr<Client> create(ClientServices services, ClientOptions options = {});
  // A fresh set of the client's shared cells (shared_cells.h); `create` takes one.
  [[nodiscard]] static ClientSharedCells new_shared_cells();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Services.
  [[nodiscard]] const std::shared_ptr<zadazi::runtime::Runtime>& runtime() const noexcept;
  [[nodiscard]] persistence::PersistenceManager& persistence() const noexcept;
  [[nodiscard]] const std::shared_ptr<persistence::PersistenceManager>& persistence_ptr() const noexcept;
  [[nodiscard]] transport::TransportFactory& transport_factory() const noexcept;
  [[nodiscard]] http::HttpClient& http_client() const noexcept;
  [[nodiscard]] const ClientOptions& options() const noexcept;
  [[nodiscard]] std::int64_t wall_clock_ms() const;

  [[nodiscard]] EventBus& event_bus() const noexcept;
  [[nodiscard]] const std::shared_ptr<EventBus>& event_bus_ptr() const noexcept;
  [[nodiscard]] Lifecycle& lifecycle() const noexcept;
  [[nodiscard]] ConnectionActivity& activity() const noexcept;
  [[nodiscard]] RoutingState& routing() const noexcept;

  // Wake-up points.
  [[nodiscard]] const std::shared_ptr<persistence::ShutdownSignal>& shutdown_signal() const noexcept;
  // Generation in bits 63..1, armed in bit 0: a new link arms it, so that the next connection's login
  // runs the initial app-state sync, whose end settles it.
  [[nodiscard]] const std::shared_ptr<std::atomic<std::uint64_t>>& app_state_bootstrap_gate() const noexcept;
  [[nodiscard]] const zadazi::runtime::Event& lifecycle_event() const noexcept;
  [[nodiscard]] const zadazi::runtime::Event& ready_event() const noexcept;
  [[nodiscard]] const zadazi::runtime::Event& connected_event() const noexcept;
  [[nodiscard]] const zadazi::runtime::Event& reconnect_request_event() const noexcept;

  // The current connection's token; cancelled when the connection ends.
  [[nodiscard]] zadazi::runtime::CancelToken connection_token() const;
  void reset_connection_token();
  void notify_connection_shutdown();

  // Why the server ended the session (the stream error or login failure handlers fill it).
  void set_disconnect_reason(TerminationReason reason);
  void clear_disconnect_reason();
  [[nodiscard]] std::optional<TerminationReason> take_disconnect_reason();
  // The notice published with the next Connected event.
  void set_connection_notice(std::string notice);
  void clear_connection_notice();

  // Lifecycle operations whose effects reach beyond the record.
  void release_driver_and_notify(std::uint64_t token, bool cancelled);
  // Completes the login of `generation` and, when the client thereby became ready, publishes Connected.
  bool mark_ready();

  // The current Noise socket (a new reference), or "client is not connected".
  [[nodiscard]] std::expected<std::shared_ptr<zadazi::socket::NoiseSocket>, ClientError> noise_socket() const;
  // Sends one stanza / one marshalled frame on the current connection and waits for its own result.
  [[nodiscard]] zadazi::runtime::Task<std::expected<void, ClientError>> send_node(const zadazi::binary::Node& node);
  [[nodiscard]] zadazi::runtime::Task<std::expected<void, ClientError>> send_frame(zadazi::base::Bytes frame);

  [[nodiscard]] ProcessingGate processing_gate() const;
  void install_processing_gate(std::shared_ptr<zadazi::runtime::AsyncSemaphore> semaphore);
  [[nodiscard]] std::uint32_t worker_count() const noexcept;

  [[nodiscard]] const std::string& request_id_prefix() const noexcept;
  // The prefix, a hyphen and the next value of the client's counter.
  [[nodiscard]] std::string generate_request_id() const;

  // --- info/query requests of the features (iq_features.cpp)
  // One MEX operation: GraphQL errors as MexError::GraphQl, other failures as MexError::Request.
  [[nodiscard]] zadazi::runtime::Task<std::expected<zadazi::iq::MexResponse, MexError>> mex_query(
      zadazi::iq::MexQuery query);
  // A user-sync query under a fresh sid, its reply parsed as it arrives; a query that breaks a rule is
  // refused (IqError::EncodeError with the rule's message) before anything is sent.
  [[nodiscard]] zadazi::runtime::Task<std::expected<zadazi::iq::UsyncResponse, IqError>> execute_streaming(
      zadazi::iq::UsyncQuery query);
  // --- end of info/query requests

  [[nodiscard]] std::int64_t server_time_offset_ms() const noexcept;
  // From the `t` attribute of a success or pair-success node.
  void update_server_time_offset(const zadazi::binary::Node& node);

  void add_presence_subscription(const zadazi::binary::Jid& jid);
  [[nodiscard]] std::vector<zadazi::binary::Jid> presence_subscriptions() const;
  [[nodiscard]] bool is_presence_subscribed(const zadazi::binary::Jid& jid) const;

  // Settings read by other parts of the client.
  [[nodiscard]] bool always_full_handshake() const noexcept;
  [[nodiscard]] std::atomic<std::uint32_t>& resume_failure_count() noexcept;
  [[nodiscard]] std::atomic<bool>& skip_history_sync() noexcept;
  [[nodiscard]] std::atomic<bool>& ab_props_fetch_enabled() noexcept;
  [[nodiscard]] std::atomic<bool>& auto_available_presence() noexcept;
  // The application's inbound durability hooks given to the builder (either slot may be empty).
  [[nodiscard]] const ClientDurabilityConfig& durability_hooks() const noexcept;

  // Opens, handshakes and installs one connection.
  [[nodiscard]] zadazi::runtime::Task<std::expected<void, LifecycleError>> connect();
  // Drives the client until it is shut down, disconnected or logged out (run_loop.h has the result).
  [[nodiscard]] zadazi::runtime::Task<RunExit> run();
  // Reads the installed connection until it ends.
  [[nodiscard]] zadazi::runtime::Task<std::expected<LoopExit, MessageLoopError>> read_until_disconnected();
  // Takes one connection apart: its tasks, its slots, its transport (bounded close).
  [[nodiscard]] zadazi::runtime::Task<ShutdownStepOutcome> cleanup_connection_state(CleanupTarget target);
  // Drops the current connection; the run loop reconnects at once.
  [[nodiscard]] zadazi::runtime::Task<void> reconnect();
  // Stops the client's connection work for good.
  [[nodiscard]] zadazi::runtime::Task<ShutdownReport> disconnect();
  // Waits while a driver is connecting; the readiness it ended on.
  [[nodiscard]] zadazi::runtime::Task<Readiness> wait_for_readiness();
  // The client is shut down for good: every wait on the shutdown signal ends.
  void shutdown();

  // --- call-link joins ---
  // The call API's join state; its entries are the call stanzas held back for calls not admitted yet.
  using LinkJoins = runtime_impl::LinkJoinState<std::shared_ptr<const ReceivedNode>>;
  [[nodiscard]] LinkJoins& link_join_state() const noexcept;
  // With a reply or an ack about to reach its waiter: an acknowledged join admits its call (nothing for any
  // other node, and nothing while the call API has no users).
  void note_link_join_ack(const zadazi::binary::Node& node) const;
  // --- end call-link joins ---
  // --- caches: the client's caches, its media memory budget and the Signal operations offered to
  // components outside the message pipeline (client_caches.h, memory_budget.h, client_signal_operations.h).
  [[nodiscard]] ClientCaches& caches() const noexcept;
  [[nodiscard]] const MemoryBudget& memory_budget() const noexcept;
  [[nodiscard]] ClientSignalOperations& signal_operations() const noexcept;
  // One pairwise envelope from `sender`, with the move of its state to its LID address when needed; the
  // plaintext only after the advanced state was flushed.
  [[nodiscard]] zadazi::runtime::Task<std::expected<zadazi::base::Bytes, zadazi::store::ProtocolOpError>>
  decrypt_message(zadazi::binary::Jid sender, zadazi::store::EncType type, zadazi::base::Bytes ciphertext);
  [[nodiscard]] zadazi::runtime::Task<std::expected<zadazi::store::LidMigrationStats, zadazi::store::ProtocolOpError>>
  migrate_pair_to_lid(zadazi::binary::Jid source, zadazi::binary::Jid destination);
  [[nodiscard]] zadazi::runtime::Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::store::ProtocolOpError>>
  get_signal_devices(std::vector<zadazi::binary::Jid> users);
  // Holds the chat's lock (sends, sender-key distribution and membership changes of one chat run one at a
  // time) until the returned guard is dropped. `chat_key` is the user part of the chat's address.
  [[nodiscard]] zadazi::runtime::Task<message::AddressLock> lock_chat(std::string chat_key);
  // --- end of caches

  // The call offers in flight, one current token per call id.
  [[nodiscard]] const std::shared_ptr<OffersInFlight>& offers_in_flight() const noexcept;

  struct Impl;
  // For the client's own parts (run loop, teardown, routing): the assembled state.
  [[nodiscard]] Impl& impl() const noexcept { return *impl_; }

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalis::client
