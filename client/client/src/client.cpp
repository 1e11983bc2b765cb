#include "orvalis/client/client.h"

#include <chrono>
#include <thread>
#include <utility>

#include "internal/client_impl.h"
#include "internal/inbound_road.h"
#include "orvalis/client/account_notifications.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/group_notifications.h"
#include "orvalis/client/pairing_link.h"
#include "orvalis/client/prekeys_link.h"
#include "orvalis/core/client_rules.h"
#include "platform/log/log.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

namespace {

ClientError send_failure(const zadazi::socket::SharedSendFailure& f) {
  return ClientError::encrypt_send(zadazi::socket::EncryptSendError{
      f.kind(), zadazi::base::make_error(zadazi::base::redacted_error_text(f.error->cause))});
}

}  // namespace

std::shared_ptr<Client> Client::create(ClientServices services, ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->worker_count = client::worker_count(options.worker_count, std::thread::hardware_concurrency());
  impl->gate.semaphore = std::make_shared<zadazi::runtime::AsyncSemaphore>(impl->worker_count);
  impl->services = std::move(services);
  impl->options = std::move(options);
  impl->shared_cells = new_shared_cells();
  build_caches(*impl);
  auto client = std::shared_ptr<Client>(new Client(std::move(impl)));
  client->impl_->routing = make_routing_state(*client);
  register_stanza_handlers(client->impl_->routing->router);
  client->impl_->road = std::make_unique<InboundRoad>(*client, *client->impl_->routing);
  install_pairing(*client);              // pairing: the linking IQs and pair-code notices
  install_devices(*client);              // devices: device-list notifications
  install_prekeys(*client);              // prekeys: the upload after login and on a low count
  install_group_notifications(*client);  // groups: "w:gp2" notifications
  install_account_notifications(*client);  // the account: "account_sync" notifications
  return client;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

const std::shared_ptr<zadazi::runtime::Runtime>& Client::runtime() const noexcept { return impl_->services.runtime; }
persistence::PersistenceManager& Client::persistence() const noexcept { return *impl_->services.persistence; }
const std::shared_ptr<persistence::PersistenceManager>& Client::persistence_ptr() const noexcept {
  return impl_->services.persistence;
}
transport::TransportFactory& Client::transport_factory() const noexcept { return *impl_->services.transport_factory; }
http::HttpClient& Client::http_client() const noexcept { return *impl_->services.http_client; }
const ClientOptions& Client::options() const noexcept { return impl_->options; }

std::int64_t Client::wall_clock_ms() const {
  if (impl_->options.wall_clock_ms) return impl_->options.wall_clock_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

EventBus& Client::event_bus() const noexcept { return *impl_->event_bus; }
const std::shared_ptr<EventBus>& Client::event_bus_ptr() const noexcept { return impl_->event_bus; }
Lifecycle& Client::lifecycle() const noexcept { return impl_->lifecycle; }
ConnectionActivity& Client::activity() const noexcept { return impl_->activity; }
RoutingState& Client::routing() const noexcept { return *impl_->routing; }
const std::shared_ptr<OffersInFlight>& Client::offers_in_flight() const noexcept { return impl_->offers_in_flight; }

const std::shared_ptr<persistence::ShutdownSignal>& Client::shutdown_signal() const noexcept { return impl_->shutdown; }
const std::shared_ptr<std::atomic<std::uint64_t>>& Client::app_state_bootstrap_gate() const noexcept {
  return impl_->app_state_bootstrap_gate;
}
const zadazi::runtime::Event& Client::lifecycle_event() const noexcept { return impl_->lifecycle_event; }
const zadazi::runtime::Event& Client::ready_event() const noexcept { return impl_->ready_event; }
const zadazi::runtime::Event& Client::connected_event() const noexcept { return impl_->connected_event; }
const zadazi::runtime::Event& Client::reconnect_request_event() const noexcept {
  return impl_->reconnect_request_event;
}

zadazi::runtime::CancelToken Client::connection_token() const {
  std::lock_guard lock(impl_->token_mutex);
  return impl_->connection_token;
}

void Client::reset_connection_token() {
  zadazi::runtime::CancelToken old;
  {
    std::lock_guard lock(impl_->token_mutex);
    old = std::exchange(impl_->connection_token, zadazi::runtime::CancelToken());
  }
  // Whatever still holds the previous connection's token belongs to a connection that is gone.
  old.cancel();
}

void Client::notify_connection_shutdown() {
  zadazi::runtime::CancelToken token = connection_token();
  token.cancel();
  impl_->lifecycle_event.notify_all();
}

void Client::set_disconnect_reason(TerminationReason reason) {
  std::lock_guard lock(impl_->disconnect_reason_mutex);
  impl_->disconnect_reason = std::move(reason);
}

void Client::clear_disconnect_reason() {
  std::lock_guard lock(impl_->disconnect_reason_mutex);
  impl_->disconnect_reason.reset();
}

std::optional<TerminationReason> Client::take_disconnect_reason() {
  std::lock_guard lock(impl_->disconnect_reason_mutex);
  return std::exchange(impl_->disconnect_reason, std::nullopt);
}

void Client::set_connection_notice(std::string notice) {
  std::lock_guard lock(impl_->notice_mutex);
  impl_->connection_notice = std::move(notice);
}

void Client::clear_connection_notice() {
  std::lock_guard lock(impl_->notice_mutex);
  impl_->connection_notice.reset();
}

void Client::release_driver_and_notify(std::uint64_t token, bool cancelled) {
  if (impl_->lifecycle.release_driver(token, cancelled)) impl_->lifecycle_event.notify_all();
}

bool Client::mark_ready() {
  if (!impl_->lifecycle.mark_ready()) return false;
  ConnectedEvent connected;
  {
    std::lock_guard lock(impl_->notice_mutex);
    connected.notice = impl_->connection_notice;
  }
  impl_->event_bus->dispatch(ClientEvent{EventType::Connected, std::move(connected)});
  impl_->ready_event.notify_all();
  return true;
}

std::expected<std::shared_ptr<zadazi::socket::NoiseSocket>, ClientError> Client::noise_socket() const {
  std::lock_guard lock(impl_->noise_socket_mutex);
  if (!impl_->noise_socket) return std::unexpected(ClientError::not_connected());
  return impl_->noise_socket;
}

zadazi::runtime::Task<std::expected<void, ClientError>> Client::send_node(const zadazi::binary::Node& node) {
  // Routing: the sent-stanza waiters see every outgoing node before it is encoded.
  auto frame = encode_outgoing_node(routing().sent_nodes, node);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return co_await send_frame(std::move(*frame));
}

zadazi::runtime::Task<std::expected<void, ClientError>> Client::send_frame(zadazi::base::Bytes frame) {
  // A new reference: a reconnect that replaces the socket does not disturb this send.
  auto socket = noise_socket();
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // A queue with room takes the frame without a coroutine; only a full one (or a large frame) waits.
  auto handed = (*socket)->try_send_frame(std::move(frame));
  if (!handed) handed = co_await (*socket)->send_frame(std::move(frame));
  auto& queued = *handed;
  if (!queued) co_return std::unexpected(send_failure(queued.error()));
  auto sent = co_await zadazi::socket::NoiseSocket::await_send_result(std::move(*queued));
  if (!sent) co_return std::unexpected(send_failure(sent.error()));
  co_return std::expected<void, ClientError>{};
}

ProcessingGate Client::processing_gate() const {
  std::lock_guard lock(impl_->gate_mutex);
  return impl_->gate;
}

void Client::install_processing_gate(std::shared_ptr<zadazi::runtime::AsyncSemaphore> semaphore) {
  std::shared_ptr<zadazi::runtime::AsyncSemaphore> old;
  {
    std::lock_guard lock(impl_->gate_mutex);
    old = std::exchange(impl_->gate.semaphore, std::move(semaphore));
    ++impl_->gate.gate_id;
  }
}

std::uint32_t Client::worker_count() const noexcept { return impl_->worker_count; }

const std::string& Client::request_id_prefix() const noexcept { return impl_->request_ids.prefix(); }
std::string Client::generate_request_id() const { return impl_->request_ids.next_id(); }

std::int64_t Client::server_time_offset_ms() const noexcept { return impl_->server_time_offset_ms.load(); }

void Client::update_server_time_offset(const zadazi::binary::Node& node) {
  const auto t = node.attr_string_owned("t");
  std::optional<std::string_view> text;
  if (t) text = std::string_view(*t);
  const auto offset = client::server_time_offset_ms(text, wall_clock_ms());
  if (!offset) return;
  impl_->server_time_offset_ms.store(*offset);
  platform::log::debug("UnifiedSession", "Server time offset: {}ms", *offset);
}

void Client::add_presence_subscription(const zadazi::binary::Jid& jid) {
  std::lock_guard lock(impl_->presence_mutex);
  impl_->presence.insert(jid);
}

std::vector<zadazi::binary::Jid> Client::presence_subscriptions() const {
  std::lock_guard lock(impl_->presence_mutex);
  return {impl_->presence.begin(), impl_->presence.end()};
}

bool Client::is_presence_subscribed(const zadazi::binary::Jid& jid) const {
  std::lock_guard lock(impl_->presence_mutex);
  return impl_->presence.contains(jid);
}

bool Client::always_full_handshake() const noexcept { return impl_->options.always_full_handshake; }
std::atomic<std::uint32_t>& Client::resume_failure_count() noexcept { return impl_->resume_failure_count; }
std::atomic<bool>& Client::skip_history_sync() noexcept { return impl_->skip_history_sync; }
const ClientDurabilityConfig& Client::durability_hooks() const noexcept { return impl_->durability_hooks; }
std::atomic<bool>& Client::ab_props_fetch_enabled() noexcept { return impl_->ab_props_fetch_enabled; }
std::atomic<bool>& Client::auto_available_presence() noexcept { return impl_->auto_available_presence; }

}  // namespace orvalis::client
