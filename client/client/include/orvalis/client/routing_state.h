// The client's stanza routing: what reaches a stanza from the socket to its handler. The client owns one
// RoutingState (Client::routing()): the handler table, the stanza-id waiters, the connection scope, the
// transport acknowledgement queue, the inbound chat queues and the offline-sync counters, and the links
// through which requests and acknowledgements reach the client. The road a received stanza takes over this
// state is the client's InboundRoad, which calls down into it and never the other way.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvalis/client/handler_hooks.h"
#include "orvalis/client/node_waiters.h"
#include "orvalis/core/keepalive_watch.h"
#include "orvalis/handlers/router.h"
#include "orvalis/requests/iq_request.h"
#include "orvalis/requests/lazy_members.h"
#include "orvalis/requests/notification_scope.h"
#include "orvalis/requests/waiter_table.h"
#include "orvalis/routing/ack_handling.h"
#include "orvalis/routing/ack_queue.h"
#include "orvalis/routing/chat_queue.h"
#include "orvalis/routing/incoming.h"
#include "orvalis/routing/stanza_checks.h"
#include "orvalis/routing/stanza_response.h"

namespace zadazi::binary {
class Node;
}

namespace orvalis::client {

class Client;
struct ClientLinks;
struct ClientMembers;
class PhashRepairTable;
class LidRefreshSet;

// The inbound queue's shared parts: the chat byte budget, the flush scope and the overload mark.
struct InboundQueue {
  std::shared_ptr<ByteBudget> chat_budget = std::make_shared<ByteBudget>(kChatByteBudget);
  std::shared_ptr<FlushScope> flush = std::make_shared<FlushScope>();
  std::atomic<bool> overloaded{false};
};

struct RoutingState {
  explicit RoutingState(Client& client);
  ~RoutingState();

  handlers::Router router;
  // The bodies other subsystems install for the routed stanzas (handler_hooks.h).
  HandlerHooks hooks;
  // Waiters for the next received or sent stanza of a shape; sent ones are dropped with their connection.
  NodeWaiterList received_nodes;
  NodeWaiterList sent_nodes;
  std::shared_ptr<WaiterTable> waiters = std::make_shared<WaiterTable>();
  InterceptorList interceptors;
  OfflineSyncProgress offline;
  InboundQueue inbound;
  // LID refreshes running now (lid_refresh.h).
  std::shared_ptr<LidRefreshSet> lid_refreshes;
  // Participant-hash repairs in flight (phash_repair.h).
  std::shared_ptr<PhashRepairTable> phash_repairs;
  // Members of other subsystems made on first use (client_members.h).
  std::shared_ptr<ClientMembers> members;

  // Client settings read on the road.
  std::atomic<bool> raw_stanzas{false};
  std::atomic<bool> direct_acks{false};
  std::uint8_t group_notification_mode = 0;

  // The receive path's entry for a message taken off its chat's queue (decryption and the rest); until it
  // is installed, messages are left unacknowledged for the server to redeliver.
  std::function<zadazi::runtime::Task<void>(Client&, const ChatQueueItem&)> message_entry;

  // The connection lock's reader side: acknowledgements hold it, a teardown closes it and waits.
  zadazi::runtime::AsyncRwLock connection_lock;

  // The current connection's scope; retired when the connection's token is cancelled.
  [[nodiscard]] ScopeRef current_scope();
  // The connection is over: its scope retires (a new connection makes a new one).
  void retire_scope();

  // The acknowledgement queue and its sender task, made on first use.
  [[nodiscard]] AckQueue& ack_queue();
  // The store adapters' 16 shard locks, made on first use.
  [[nodiscard]] const KeyedShards& keyed_shards();

  // The queue of one chat (made on first use), and a worker for it unless one runs.
  [[nodiscard]] ChatQueueHandle chat_queue(std::string_view chat);
  [[nodiscard]] std::size_t chat_count() const;
  // The client stops for good: no stanza is admitted any more, and every chat's queue closes with what it
  // still held, so that nothing more is processed.
  void close_inbound();

  IqLink& iq_link() noexcept;
  AckLink& ack_link() noexcept;
  AckContext& ack_context() noexcept;

 private:
  Client& client_;
  std::unique_ptr<ClientLinks> links_;

  std::mutex scope_mutex_;
  ScopeRef scope_;
  std::optional<zadazi::runtime::CancelToken> scope_token_;
  std::uint64_t scope_generation_ = 0;

  std::once_flag ack_once_;
  std::shared_ptr<AckQueue> ack_queue_;
  std::once_flag shards_once_;
  std::unique_ptr<KeyedShards> shards_;

  struct ChatEntry {
    std::shared_ptr<ChatChannel> channel;
    std::shared_ptr<ByteBudget> budget;
    std::uint64_t generation = 0;  // the connection its worker serves
  };
  mutable std::mutex chats_mutex_;
  std::unordered_map<std::string, ChatEntry> chats_;
};

[[nodiscard]] std::unique_ptr<RoutingState> make_routing_state(Client& client);

// One decoded stanza from the current connection, in arrival order, handed to the client's inbound road
// (inbound_road.cpp). The run loop awaits it before it reads the next frame.
[[nodiscard]] zadazi::runtime::Task<void> process_incoming_node(Client& client, zadazi::binary::Node node);
[[nodiscard]] zadazi::runtime::Task<void> process_incoming_node(Client& client, ReceivedNode node);

// The client's info/query request: the query's id or a fresh one, its time-out or 75 s, raced against the
// end of the connection.
[[nodiscard]] zadazi::runtime::Task<IqResult> send_iq(Client& client, zadazi::iq::InfoQuery query,
                                                      IqResponseMode mode = IqResponseMode::Default);
[[nodiscard]] zadazi::runtime::Task<IqResult> execute_iq(Client& client, IqRequest request);

// Once per connection: no new stanza is admitted, what is queued settles, then the connection is recycled.
void handle_inbound_overload(Client& client);

// The <ack> of a stanza nobody handled; built and sent in the background, failures logged.
void send_stanza_ack(Client& client, const zadazi::binary::Node& stanza);
// The nack of a stanza that cannot be processed; built and sent in the background, failures logged.
void send_stanza_nack(Client& client, const zadazi::binary::Node& stanza, const NackRequest& request);

// The keepalive's ping, an iq get in "w:p" to the server answered within 20 s, and how it went.
[[nodiscard]] zadazi::runtime::Task<KeepaliveWatch::Outcome> send_keepalive_ping(Client& client);
// How many IQ responses the client is waiting for.
[[nodiscard]] std::size_t pending_response_count(const Client& client);

// The connection is being taken apart: fail what waits on it (IQ waiters, queued acknowledgements).
void on_connection_cleanup(Client& client);

}  // namespace orvalis::client
