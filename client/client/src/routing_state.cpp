#include "orvalis/client/routing_state.h"

#include <zadazi/runtime/cancel_token.h>

#include <limits>

#include "internal/client_impl.h"
#include "internal/client_members.h"
#include "orvalis/client/phash_repair.h"
#include "orvalis/client/client.h"
#include "orvalis/client/inbound_durability.h"
#include "orvalis/client/lid_refresh.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/errors/log_lines.h"
#include "orvalis/routing/drain.h"
#include "orvalis/routing/stanza_response.h"
#include "platform/log/log.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"

namespace orvalis::client {

using zadazi::binary::Node;
using zadazi::runtime::Task;

namespace {

constexpr std::string_view kNodeIo = "orvalis::client::node_io";

bool snapshot_has(Client& client, std::uint16_t bit) { return (client.lifecycle().snapshot() & bit) != 0; }

std::optional<zadazi::binary::Jid> own_device(Client& client) {
  auto device = client.persistence().device_snapshot();
  if (!device) return std::nullopt;
  return device->row.pn;
}

// The receive path's batch is committed (bounded as before a reconnect) so that what was decrypted is not
// decrypted again after the reconnect; an installed step runs after it.
Task<void> commit_for_reconnect(std::shared_ptr<Client> client) {
  (void)co_await commit_drain_batch_on_teardown(client, kReconnectDrainLimit);
  if (auto body = client->routing().hooks.drain_commit.get()) (*body)();
}

// The connection's background tasks end with its token; an installed step runs after it.
void cancel_background_tasks(Client& client) {
  client.connection_token().cancel();
  if (auto body = client.routing().hooks.cancel_background.get()) (*body)();
}

Task<void> drain_client(std::shared_ptr<Client> client, ScopeRef scope) {
  auto& routing = client->routing();
  // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
  DrainSteps steps{*client->runtime(),
                   *routing.inbound.flush,
                   std::move(scope),
                   routing.connection_lock,
                   [&client] { return commit_for_reconnect(client); },
                   [&client] { cancel_background_tasks(*client); },
                   [&client] { client->notify_connection_shutdown(); }};
  co_await drain_then_reconnect(std::move(steps));
}

}  // namespace

struct ClientLinks final : IqLink, AckLink, AckContext {
  ClientLinks(Client& c, RoutingState& r) : client(c), routing(r) {}
  Client& client;
  RoutingState& routing;

  // Requests.
  zadazi::runtime::Runtime& iq_runtime() override { return *client.runtime(); }
  const std::shared_ptr<WaiterTable>& iq_waiters() override { return routing.waiters; }
  const zadazi::iq::RequestIdGenerator& iq_request_ids() override { return client.impl().request_ids; }
  ScopeRef iq_current_scope() override { return routing.current_scope(); }
  bool iq_has_live_connection() override { return client.lifecycle().is_transport_established(); }
  Task<SendResult> iq_send_node(Node node) override { co_return co_await client.send_node(node); }
  Task<SendResult> iq_send_encoded(zadazi::base::Bytes frame) override {
    co_return co_await client.send_frame(std::move(frame));
  }

  // Transport acknowledgements.
  zadazi::runtime::Runtime& ack_runtime() override { return *client.runtime(); }
  bool ack_expected_disconnect() override { return snapshot_has(client, snapshot_bit::ExpectedDisconnect); }
  bool ack_logged_in() override { return snapshot_has(client, snapshot_bit::LoggedIn); }
  bool ack_direct_mode() override { return routing.direct_acks.load(std::memory_order_acquire); }
  std::optional<std::shared_ptr<void>> ack_try_read_guard() override {
    auto guard = routing.connection_lock.try_read();
    if (!guard) return std::nullopt;
    return std::shared_ptr<void>(std::make_shared<zadazi::runtime::ReadGuard>(std::move(*guard)));
  }
  std::optional<zadazi::binary::Jid> ack_own_device() override { return own_device(client); }
  AckQueue& ack_queue() override { return routing.ack_queue(); }
  void ack_inbound_overload(const ScopeRef& scope) override {
    if (!scope_retired(scope)) handle_inbound_overload(client);
  }
  Task<std::expected<FrameOutcomes, ClientError>> ack_write(std::vector<zadazi::base::Bytes> frames) override {
    auto socket = client.noise_socket();
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    co_return co_await write_frames(**socket, std::move(frames));
  }

  // Incoming acknowledgements.
  WaiterTable& ack_waiters() override { return *routing.waiters; }
  bool wants_message_ack_events() override { return client.event_bus().wants(event_kind_index(EventType::MessageAck)); }
  void publish_message_ack(MessageAckEvent event) override {
    client.event_bus().dispatch(ClientEvent{EventType::MessageAck, std::move(event)});
  }
  void refresh_lid(const zadazi::binary::Jid& address) override {
    if (auto body = routing.hooks.refresh_lid.get()) {
      (*body)(client.shared_from_this(), address);
      return;
    }
    client.runtime()->spawn_detached(refresh_lid_task(client.shared_from_this(), address, routing.lid_refreshes));
  }
  std::uint64_t current_generation() override {
    return client.lifecycle().generation_cell()->load(std::memory_order_acquire);
  }
  void start_phash_repair(PhashCheck check, std::optional<std::string> ack_id, std::string server_phash) override {
    orvalis::client::start_phash_repair(client, std::move(check), std::move(ack_id), std::move(server_phash));
  }
  void note_link_join_ack(const Node& node) override { client.note_link_join_ack(node); }
};

RoutingState::RoutingState(Client& client)
    : lid_refreshes(std::make_shared<LidRefreshSet>()),
      phash_repairs(std::make_shared<PhashRepairTable>()),
      members(make_client_members()),
      client_(client),
      links_(std::make_unique<ClientLinks>(client, *this)) {}

RoutingState::~RoutingState() {
  if (ack_queue_) {
    ack_queue_->close();
    // Queued acks hold readers of the connection lock, which goes with this object.
    (void)ack_queue_->take(std::numeric_limits<std::size_t>::max());
  }
  if (scope_) scope_->retire();
}

void RoutingState::retire_scope() {
  std::lock_guard lock(scope_mutex_);
  if (scope_) scope_->retire();
}

ScopeRef RoutingState::current_scope() {
  auto token = client_.connection_token();
  const auto generation = client_.lifecycle().generation_cell()->load(std::memory_order_acquire);
  std::lock_guard lock(scope_mutex_);
  // A scope lasts while its connection's token is live and no newer connection generation has begun.
  if (scope_ && scope_token_ && !scope_token_->is_cancelled() && scope_generation_ == generation) return scope_;
  scope_generation_ = generation;
  // A new connection token: the old scope is over, and the new one ends with its token.
  if (scope_) scope_->retire();
  scope_ = std::make_shared<NotificationScope>();
  scope_token_ = token;
  if (token.is_cancelled()) {
    scope_->retire();
  } else {
    // A new connection admits stanzas again after an overload of the last one.
    inbound.flush->reopen();
    inbound.overloaded.store(false);
    client_.runtime()->spawn_detached(
        [](zadazi::runtime::CancelToken t, std::weak_ptr<NotificationScope> s) -> Task<void> {
          co_await t.cancelled();
          if (auto scope = s.lock()) scope->retire();
        }(token, scope_));
  }
  return scope_;
}

const KeyedShards& RoutingState::keyed_shards() {
  std::call_once(shards_once_, [this] { shards_ = std::make_unique<KeyedShards>(); });
  return *shards_;
}

AckQueue& RoutingState::ack_queue() {
  std::call_once(ack_once_, [&] {
    ack_queue_ = std::make_shared<AckQueue>();
    std::weak_ptr<Client> weak = client_.weak_from_this();
    client_.runtime()->spawn_detached(run_ack_sender(ack_queue_, [weak]() -> std::shared_ptr<AckLink> {
      auto c = weak.lock();
      if (!c) return nullptr;
      return std::shared_ptr<AckLink>(c, &c->routing().ack_link());
    }));
  });
  return *ack_queue_;
}

ChatQueueHandle RoutingState::chat_queue(std::string_view chat) {
  ChatEntry entry;
  std::shared_ptr<ChatChannel> stale;
  const std::uint64_t generation = client_.lifecycle().generation_cell()->load(std::memory_order_acquire);
  {
    std::lock_guard lock(chats_mutex_);
    auto it = chats_.find(std::string(chat));
    // A queue made for an earlier connection is closed (its worker leaves what it holds for redelivery) and
    // replaced, keeping the chat's byte budget; a stanza of the new connection never waits for a stale worker.
    if (it != chats_.end() && !it->second.channel->closed() && it->second.generation != generation)
      stale = it->second.channel;
    if (it == chats_.end() || it->second.channel->closed() || stale) {
      auto budget = it != chats_.end() ? it->second.budget : std::make_shared<ByteBudget>(kPerChatByteBudget);
      it = chats_
               .insert_or_assign(std::string(chat),
                                 ChatEntry{std::make_shared<ChatChannel>(), std::move(budget), generation})
               .first;
    }
    entry = it->second;
  }
  if (stale) stale->close();
  return ChatQueueHandle(entry.channel, entry.budget, inbound.chat_budget, inbound.flush);
}

std::size_t RoutingState::chat_count() const {
  std::lock_guard lock(chats_mutex_);
  return chats_.size();
}

void RoutingState::close_inbound() {
  inbound.flush->close();
  std::vector<std::shared_ptr<ChatChannel>> channels;
  {
    std::lock_guard lock(chats_mutex_);
    channels.reserve(chats_.size());
    for (const auto& [chat, entry] : chats_) channels.push_back(entry.channel);
  }
  for (const auto& channel : channels) channel->close_and_drop();
}

IqLink& RoutingState::iq_link() noexcept { return *links_; }
AckLink& RoutingState::ack_link() noexcept { return *links_; }
AckContext& RoutingState::ack_context() noexcept { return *links_; }

std::unique_ptr<RoutingState> make_routing_state(Client& client) { return std::make_unique<RoutingState>(client); }

Task<IqResult> send_iq(Client& client, zadazi::iq::InfoQuery query, IqResponseMode mode) {
  co_return co_await send_iq(client.routing().iq_link(), std::move(query), mode);
}

Task<IqResult> execute_iq(Client& client, IqRequest request) {
  co_return co_await execute_iq(client.routing().iq_link(), std::move(request));
}

// Once per connection: no new stanza is admitted, what is queued settles, then the connection is recycled.
void handle_inbound_overload(Client& client) {
  auto& routing = client.routing();
  if (routing.inbound.overloaded.exchange(true)) return;
  routing.inbound.flush->close();
  platform::log::warn(kNodeIo, "Inbound processing overloaded; recycling the connection");
  client.runtime()->spawn_detached(drain_client(client.shared_from_this(), routing.current_scope()));
}

void send_stanza_ack(Client& client, const Node& stanza) {
  auto frame = encode_transport_ack(stanza, own_device(client), false);
  if (!frame) {
    platform::log::warn(kNodeIo, "{}", log_lines::ack_encode_failed(frame.error()));
    return;
  }
  client.runtime()->spawn_detached([](std::shared_ptr<Client> c, zadazi::base::Bytes f) -> Task<void> {
    auto sent = co_await c->send_frame(std::move(f));
    if (!sent && !is_connection_loss_error(sent.error()))
      platform::log::warn(kNodeIo, "Failed to send ack: {}", sent.error().debug_string());
  }(client.shared_from_this(), std::move(*frame)));
}

void send_stanza_nack(Client& client, const Node& stanza, const NackRequest& request) {
  auto nack = build_stanza_nack(
      stanza, own_device(client).transform([](const zadazi::binary::Jid& j) { return j.to_non_ad(); }), request);
  if (!nack) {
    platform::log::warn("Client/Receipt", "Failed to build stanza nack: {}", nack.error().message());
    return;
  }
  // Nothing new starts once the connection lock is closed for a teardown.
  (void)spawn_tracked_task(
      *client.runtime(), client.routing().connection_lock,
      [](std::shared_ptr<Client> c, Node n) -> Task<void> {
        auto sent = co_await c->send_node(n);
        if (!sent && sent.error().kind() != ClientError::Kind::NotConnected)
          platform::log::warn("Client/Receipt", "Failed to send stanza nack: {}", sent.error().message());
      }(client.shared_from_this(), std::move(*nack)),
      client.shared_from_this());
}

void on_connection_cleanup(Client& client) {
  client.routing().retire_scope();
  client.routing().sent_nodes.clear();
}

std::size_t pending_response_count(const Client& client) { return client.routing().waiters->size(); }

// The ping's failures by kind: a connection already going away ends the loop, anything else counts as an
// unanswered ping.
Task<KeepaliveWatch::Outcome> send_keepalive_ping(Client& client) {
  using Outcome = KeepaliveWatch::Outcome;
  constexpr std::string_view kKeepalive = "Client/Keepalive";
  auto query = zadazi::iq::InfoQuery::new_get("w:p", zadazi::iq::server_address(), {});
  query.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(client.options().keepalive.ping_timeout);
  auto& runtime = *client.runtime();
  const auto sent_at = runtime.now();
  auto reply = co_await send_iq(client, std::move(query));
  if (reply) {
    platform::log::debug(kKeepalive, "Received keepalive pong (RTT: {})", format_elapsed(runtime.now() - sent_at));
    client.update_server_time_offset(**reply);
    co_return Outcome::Success;
  }
  using K = IqError::Kind;
  using W = zadazi::iq::IqWaitError::Kind;
  const auto& error = reply.error();
  bool closing = false;
  Outcome outcome = Outcome::Failure;
  switch (error.kind()) {
    case K::NotConnected:
    case K::Disconnected:
    case K::InternalChannelClosed:
      closing = true;
      outcome = Outcome::Fatal;
      break;
    case K::Socket:
    case K::EncryptSend:
    case K::ClientState:
    case K::DuplicateRequestId:
    case K::EncodeError:
      outcome = Outcome::Fatal;
      break;
    case K::Unclassified:
      if (const auto* wait = error.wait_error()) {
        const auto w = wait->kind();
        if (w == W::NotConnected || w == W::Disconnected || w == W::InternalChannelClosed) outcome = Outcome::Fatal;
      }
      break;
    case K::Timeout:
    case K::ServerError:
    case K::UnexpectedResponseType:
    case K::ParseError:
      break;
  }
  if (closing)
    platform::log::debug(kKeepalive, "Keepalive skipped, connection already closing: {}", error.message());
  else
    platform::log::warn(kKeepalive, "Keepalive ping failed: {}", error.message());
  co_return outcome;
}

}  // namespace orvalis::client
