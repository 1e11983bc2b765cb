#include "orvalis/client/pairing_link.h"

#include <orvalis/devices/pair_success.h>
#include <orvalis/pair/pair_code_finish.h>
#include <orvalis/pair/pair_success_watch.h>
#include <orvalis/pair/qr_session.h>
#include <zadazi/crypto/random.h>
#include <zadazi/pairing/pair_code_stanzas.h>
#include <zadazi/pairing/platform.h>
#include <zadazi/runtime/blocking.h>
#include <zadazi/runtime/cancel_token.h>

#include <algorithm>
#include <cctype>

#include "internal/client_impl.h"
#include "internal/stanza_ops.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/lid_pn_ops.h"
#include "orvalis/client/persistence_ops.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/errors/feature_errors.h"
#include "platform/log/log.h"
#include "zadazi/iq/info_query.h"

namespace orvalis::client {

using zadazi::binary::Node;
using zadazi::pairing::PairCodeError;
using zadazi::runtime::Task;
using zadazi::runtime::TimePoint;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kPairCode = "Client/PairCode";
constexpr std::string_view kPair = "orvalis::pair";
constexpr auto kCompanionHelloTimeout = std::chrono::seconds(30);

std::atomic<std::uint64_t> g_request_generation{0};

struct Session {
  PairCodeState::Kind kind = PairCodeState::Kind::None;
  TimePoint expiry{};
  std::uint64_t generation = 0;  // the attempt's id
  // Waiting.
  Bytes ref;
  std::string digits;
  std::string code;
  std::optional<zadazi::libsignal::curve::KeyPair> ephemeral;
  std::uint32_t attempts = 0;
};

bool from_server(const Node& node) {
  const auto* from = node.attr("from");
  if (from == nullptr) return false;
  auto jid = from->to_jid();
  return jid && *jid == zadazi::iq::server_address();
}

std::shared_ptr<persistence::ShutdownSignal> connection_signal(Client& client);

}  // namespace

// The client's linking state: the pair-code session and the running QR session's sending ends. The
// hosts hold the client weakly, so a session task never keeps a client alive.
struct PairingLink final : pair::QrSessionHost, pair::PairCodeFinishHost, pair::PairSuccessWatchHost {
  PairingLink(std::weak_ptr<Client> client, std::shared_ptr<zadazi::runtime::Runtime> runtime)
      : client_(std::move(client)), runtime_(std::move(runtime)) {}

  // The pair-code state's lock: every change of the session, and the steps that must see it unchanged
  // (pair-success's identity check until the account is stored), are made under it; never held across a
  // network request. session_mutex only guards the copies the synchronous readers take.
  zadazi::runtime::AsyncMutex state_lock;
  mutable std::mutex session_mutex;
  Session session;
  std::mutex qr_mutex;
  std::optional<pair::QrSenders> qr;
  std::atomic<bool> display_warned{false};

  std::shared_ptr<Client> client() const { return client_.lock(); }

  // Ends the running QR session, if any: dropping its senders closes its channels.
  void stop_qr_codes() {
    std::optional<pair::QrSenders> old;
    std::lock_guard lock(qr_mutex);
    old.swap(qr);
  }
  void finish_session() {
    std::lock_guard lock(session_mutex);
    session = Session{};
    session.kind = PairCodeState::Kind::Finished;
  }
  // A running QR session shows its code again (with the device's current ADV secret).
  void wake_qr_codes() {
    std::lock_guard lock(qr_mutex);
    if (qr) (void)qr->re_emit.try_send(pair::Signal{});
  }
  // Another attempt holds the state: a request before its deadline, or a waiting code before its expiry
  // or being finished.
  bool attempt_alive(TimePoint now) const {
    std::lock_guard lock(session_mutex);
    return (session.kind == PairCodeState::Kind::Requested && now <= session.expiry) ||
           (session.kind == PairCodeState::Kind::Waiting && (now <= session.expiry || session.attempts > 0));
  }

  // Shared by both sessions.
  std::shared_ptr<const persistence::DeviceRecord> device_snapshot() const override {
    auto c = client();
    return c ? c->persistence().device_snapshot() : nullptr;
  }
  void publish(pair::PairingEvent event) override {
    if (auto c = client()) c->event_bus().dispatch(pair::to_client_event(std::move(event)));
  }

  // The QR session.
  bool logged_in() const override {
    auto c = client();
    return c && (c->lifecycle().snapshot() & snapshot_bit::LoggedIn) != 0;
  }
  pair::PairCodeView pair_code_view() const override {
    std::lock_guard lock(session_mutex);
    pair::PairCodeView view;
    view.deadline = session.expiry;
    view.attempts = session.attempts;
    switch (session.kind) {
      case PairCodeState::Kind::None:
      case PairCodeState::Kind::Finished:
        view.state = pair::PairCodeView::State::None;
        break;
      case PairCodeState::Kind::Requested:
        view.state = pair::PairCodeView::State::Requested;
        break;
      case PairCodeState::Kind::Waiting:
        view.state = pair::PairCodeView::State::Waiting;
        break;
    }
    return view;
  }
  Task<std::string> disconnect() override {
    auto c = client();
    if (!c) co_return std::string("client gone");
    auto report = co_await c->disconnect();
    co_return report.device ? "device flush failed: " + report.device->message() : std::string("disconnected");
  }

  // The finish stage.
  zadazi::runtime::Runtime& runtime() override { return *runtime_; }
  std::optional<std::string> waiting_code(std::span<const std::uint8_t> ref) override {
    std::lock_guard lock(session_mutex);
    if (session.kind != PairCodeState::Kind::Waiting || !std::ranges::equal(session.ref, ref)) return std::nullopt;
    return session.code;
  }
  bool shutting_down() const override {
    auto c = client();
    return !c || c->shutdown_signal()->begun.load();
  }
  Task<void> apply_device_command(persistence::DeviceCommand command) override {
    if (auto c = client()) co_await c->persistence().process_device_command(std::move(command));
  }
  std::string generate_request_id() override {
    auto c = client();
    return c ? c->generate_request_id() : std::string("0-0");
  }
  Task<std::expected<Node, IqError>> send_iq(Node iq, pair::Duration timeout) override {
    auto c = client();
    if (!c) co_return std::unexpected(IqError::not_connected());
    co_return co_await send_prebuilt_iq(*c, std::move(iq), timeout);
  }
  void watch_for_pair_success(std::vector<std::uint8_t> ref, std::uint32_t attempts) override {
    auto c = client();
    if (!c) return;
    pair::PairSuccessWatch watch;
    watch.host = std::weak_ptr<pair::PairSuccessWatchHost>(c->impl().pairing);
    watch.runtime = runtime_.get();
    watch.connection = connection_signal(*c);
    watch.shutdown = c->shutdown_signal();
    watch.pairing_ref = std::move(ref);
    watch.attempts = attempts;
    runtime_->spawn_detached(pair::watch_for_pair_success(std::move(watch)));
  }
  void publish_code_refresh(bool force_manual) override {
    if (auto c = client())
      c->event_bus().dispatch(ClientEvent{EventType::PairCodeRefresh, PairCodeRefreshEvent{force_manual}});
  }
  Task<bool> write_off_pair_code(std::span<const std::uint8_t> ref, std::uint32_t attempts) override {
    auto held = co_await state_lock.lock();
    {
      std::lock_guard lock(session_mutex);
      if (session.kind != PairCodeState::Kind::Waiting || !std::ranges::equal(session.ref, ref) ||
          session.attempts != attempts)
        co_return false;
      session = Session{};
    }
    // The secret the failed exchange may have set must not authenticate a later pair-success; it is
    // replaced before the state lock is released, so a pair-success waiting for it checks the new one.
    persistence::cmd::SetAdvSecretKey fresh;
    zadazi::crypto::thread_rng_fill(fresh.key.span());
    co_await apply_device_command(std::move(fresh));
    wake_qr_codes();
    co_return true;
  }

  static Task<std::expected<Node, IqError>> send_prebuilt_iq(Client& c, Node iq, pair::Duration timeout) {
    auto id = iq.attr_string_owned("id");
    std::string request_id = id ? std::string(id->view()) : c.generate_request_id();
    auto& link = c.routing().iq_link();
    auto reply = co_await wait_iq_response(link, std::move(request_id), timeout, link.iq_send_node(std::move(iq)), {},
                                           IqResponseMode::Default);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return Node(**reply);
  }

 private:
  std::weak_ptr<Client> client_;
  std::shared_ptr<zadazi::runtime::Runtime> runtime_;
};

namespace {

std::shared_ptr<PairingLink> link_of(Client& client) {
  auto& impl = client.impl();
  std::call_once(impl.pairing_once,
                 [&] { impl.pairing = std::make_shared<PairingLink>(client.weak_from_this(), client.runtime()); });
  return impl.pairing;
}

// A signal that begins when the connection's token is cancelled.
std::shared_ptr<persistence::ShutdownSignal> connection_signal(Client& client) {
  auto signal = std::make_shared<persistence::ShutdownSignal>();
  auto token = client.connection_token();
  if (token.is_cancelled()) {
    signal->begin();
    return signal;
  }
  client.runtime()->spawn_detached(
      [](zadazi::runtime::CancelToken t, std::weak_ptr<persistence::ShutdownSignal> s) -> Task<void> {
        co_await t.cancelled();
        if (auto held = s.lock()) held->begin();
      }(std::move(token), signal));
  return signal;
}

zadazi::base::DynError to_dyn(const ClientError& e) { return zadazi::base::make_error(e.message()); }

// pair-success's side of the client: the device record, the QR session, the event bus.
class PairSuccessAdapter final : public devices::PairSuccessHost {
 public:
  PairSuccessAdapter(Client& client, std::shared_ptr<PairingLink> link)
      : client_(client), link_(std::move(link)), token_(client.connection_token()) {}

  bool stopped() const override { return token_.is_cancelled() || client_.shutdown_signal()->begun.load(); }
  void note_server_time(const Node& iq) override { client_.update_server_time_offset(iq); }
  Task<zadazi::runtime::MutexGuard> lock_pair_code_state() override { co_return co_await link_->state_lock.lock(); }
  devices::PairingKeys pairing_keys() override {
    const auto device = client_.persistence().device_snapshot();
    devices::PairingKeys keys{
        zadazi::libsignal::curve::KeyPair::from_private(device->row.identity_key.private_key.array()), {}};
    const auto secret = device->row.adv_secret_key.span();
    std::copy(secret.begin(), secret.end(), keys.adv_secret.begin());
    return keys;
  }
  Task<std::expected<void, zadazi::base::DynError>> send_node(Node node) override {
    auto sent = co_await client_.send_node(node);
    if (!sent) co_return std::unexpected(to_dyn(sent.error()));
    co_return std::expected<void, zadazi::base::DynError>{};
  }
  Task<void> start_qr_codes(std::vector<std::string> refs) override {
    auto [senders, session] = pair::make_qr_session(std::move(refs));
    session.shutdown = client_.shutdown_signal();
    session.connection = connection_signal(client_);
    session.runtime = client_.runtime().get();
    session.client = std::weak_ptr<pair::QrSessionHost>(link_);
    {
      std::optional<pair::QrSenders> old;
      std::lock_guard lock(link_->qr_mutex);
      old = std::exchange(link_->qr, std::move(senders));
    }
    client_.runtime()->spawn_detached(pair::run_qr_code_pairing(std::move(session)));
    co_return;
  }
  Task<void> commit_pairing(devices::PairedAccount account) override {
    PairingLink& link = *link_;
    co_await client_.persistence().modify([&account, &link](persistence::DeviceRecord& d) {
      d.row.lid_migrated = devices::next_lid_migrated(d.row.pn, d.row.lid_migrated, account);
      d.row.pn = account.pn;
      d.row.lid = account.lid;
      d.row.account = store::Bytes::copy_from(account.account);
      if (account.push_name) d.row.push_name = *account.push_name;
      d.row.server_has_prekeys = false;
      link.finish_session();
    });
    link_->stop_qr_codes();
    // Stored before the restart the server asks for, so the next connection logs in.
    if (auto flushed = co_await client_.persistence().flush(); !flushed)
      platform::log::warn(kPair, "Failed to save the paired device: {}", flushed.error().message());
  }
  Task<std::expected<void, zadazi::base::DynError>> add_own_lid_mapping(std::string lid, std::string pn) override {
    // The mapping store is the device registry's; a client built without one keeps the pairing.
    auto* devices = client_devices(client_);
    if (devices == nullptr || !devices->mapping)
      co_return std::unexpected(zadazi::base::make_error("no LID mapping store attached to this client"));
    co_return co_await add_lid_pn_mapping(client_, lid, pn, zadazi::store::LearningSource::Pairing);
  }
  void after_pairing() override {
    client_.runtime()->spawn_detached(send_unified_session_after_pairing(client_.shared_from_this(), token_));
    devices::arm_app_state_bootstrap_gate(*client_.app_state_bootstrap_gate(),
                                          client_.lifecycle().generation_cell()->load(std::memory_order_acquire));
    client_.lifecycle().mark_expected_disconnect();
  }
  void publish(devices::PairingOutcome outcome) override {
    if (auto* ok = std::get_if<devices::PairSuccessEvent>(&outcome)) {
      client_.event_bus().dispatch(ClientEvent{EventType::PairSuccess, *ok});
    } else {
      auto& failed = std::get<devices::PairErrorEvent>(outcome);
      client_.event_bus().dispatch(ClientEvent{EventType::PairError, std::move(failed)});
    }
    // Whoever waits for the outcome reads it from the events just published.
    notify_pair_waiter(client_);
  }

  // The unified session once the link is made, so the account's other devices see this one at once.
  static Task<void> send_unified_session_after_pairing(std::shared_ptr<Client> client,
                                                       zadazi::runtime::CancelToken connection) {
    if (connection.is_cancelled() || client->shutdown_signal()->begun.load()) co_return;
    co_await send_unified_session(*client);
  }

 private:
  Client& client_;
  std::shared_ptr<PairingLink> link_;
  zadazi::runtime::CancelToken token_;
};

const zadazi::binary::ByteContent* bytes_child(const Node& reg, std::string_view tag) {
  const Node* child = reg.child_by_tag(tag);
  return child ? child->bytes() : nullptr;
}

void on_primary_hello(Client& client, PairingLink& link, const Node& reg, const Node& notification) {
  const auto* wrapped = bytes_child(reg, "link_code_pairing_wrapped_primary_ephemeral_pub");
  if (wrapped == nullptr || wrapped->size() != zadazi::pairing::kWrappedKeySize) {
    platform::log::warn(kPairCode, "Missing or invalid primary wrapped ephemeral pub in notification");
    return;
  }
  const auto* identity = bytes_child(reg, "primary_identity_pub");
  if (identity == nullptr || identity->size() != 32) {
    platform::log::warn(kPairCode, "Missing or invalid primary identity pub in notification");
    return;
  }
  if (bytes_child(reg, "link_code_pairing_ref") == nullptr) {
    platform::log::warn(kPairCode, "primary_hello missing link_code_pairing_ref");
    return;
  }
  auto hello = zadazi::pairing::read_primary_hello(notification);
  if (!hello) return;

  pair::WaitingCode waiting;
  {
    std::lock_guard lock(link.session_mutex);
    auto& s = link.session;
    if (s.kind != PairCodeState::Kind::Waiting) {
      platform::log::warn(kPairCode, "Received primary_hello but not in waiting state");
      return;
    }
    if (s.ref != hello->pairing_ref) {
      platform::log::warn(kPairCode, "primary_hello ref does not match the outstanding request; ignoring");
      return;
    }
    const auto now = client.runtime()->now();
    if (now > s.expiry) {
      platform::log::warn(kPairCode, "primary_hello arrived {}s after the code expired; ignoring",
                          std::chrono::duration_cast<std::chrono::seconds>(now - s.expiry).count());
      return;
    }
    if (s.attempts >= kMaxPrimaryHelloAttempts) {
      platform::log::warn(kPairCode, "Exceeded max primary_hello attempts for this code; abandoning");
      return;
    }
    ++s.attempts;
    waiting = pair::WaitingCode{s.ref, s.digits, s.code, *s.ephemeral, s.attempts};
  }
  platform::log::info(kPairCode, "Phone confirmed code entry, processing stage 2");
  client.runtime()->spawn_detached(pair::finish_pair_code(link_of(client), std::move(*hello), std::move(waiting)));
}

void on_refresh_code(Client& client, PairingLink& link, const Node& notification) {
  auto refresh = zadazi::pairing::read_refresh_code(notification);
  if (!refresh) {
    platform::log::warn(kPairCode, "refresh_code missing link_code_pairing_ref");
    return;
  }
  {
    std::lock_guard lock(link.session_mutex);
    if (link.session.kind != PairCodeState::Kind::Waiting || link.session.ref != refresh->pairing_ref) {
      platform::log::warn(kPairCode, "refresh_code for a reference that is not outstanding; ignoring");
      return;
    }
    link.session = Session{};
  }
  client.event_bus().dispatch(
      ClientEvent{EventType::PairCodeRefresh, PairCodeRefreshEvent{refresh->force_manual_refresh}});
}

Task<bool> handle_pairing_iq(std::shared_ptr<Client> client, SharedNode stanza) {
  PairSuccessAdapter host(*client, link_of(*client));
  co_return co_await devices::handle_pair_success(host, *stanza);
}

Task<bool> handle_pairing_notification(std::shared_ptr<Client> owner, SharedNode stanza) {
  Client& client = *owner;
  const Node& notification = *stanza;
  const Node* reg = notification.child_by_tag("link_code_companion_reg");
  if (reg == nullptr) {
    platform::log::warn(kPairCode, "link_code_companion_reg notification without its registration child");
    co_return true;
  }
  if (!from_server(notification)) {
    platform::log::warn(kPairCode, "link_code_companion_reg notification not from the server; ignoring");
    co_return true;
  }
  auto link = link_of(client);
  auto held = co_await link->state_lock.lock();
  const auto stage = reg->attr_string_owned("stage");
  const std::string_view stage_text = stage ? stage->view() : std::string_view{};
  if (stage_text == "primary_hello")
    on_primary_hello(client, *link, *reg, notification);
  else if (stage_text == "refresh_code")
    on_refresh_code(client, *link, notification);
  else
    platform::log::warn(kPairCode, "Unhandled link_code_companion_reg stage");
  co_return true;
}

// The server asks the companion to retire its adv secret; one a pair-success in progress still checks
// against is kept.
Task<bool> handle_companion_reg_refresh(std::shared_ptr<Client> client, SharedNode notification, NotificationContext) {
  constexpr std::string_view kRefresh = "Client/PairRefresh";
  if (notification->child_by_tag("companion_reg_refresh") == nullptr &&
      notification->child_by_tag("pair-device-rotate-qr") == nullptr) {
    platform::log::warn(kRefresh,
                        "companion_reg_refresh carries neither companion_reg_refresh nor pair-device-rotate-qr; ignoring");
    co_return true;
  }
  auto link = link_of(*client);
  auto held = co_await link->state_lock.lock();
  {
    std::lock_guard lock(link->session_mutex);
    if (link->session.kind == PairCodeState::Kind::Waiting && link->session.attempts != 0) {
      platform::log::debug(kRefresh,
                           "Server asked to refresh companion registration; keeping the adv secret a pending "
                           "pair-success depends on");
      co_return true;
    }
  }
  persistence::cmd::SetAdvSecretKey rotate;
  zadazi::crypto::thread_rng_fill(rotate.key.span());
  {
    persistence::DeviceCommand command = std::move(rotate);
    co_await client->persistence().process_device_command(std::move(command));
  }
  platform::log::debug(kRefresh, "Rotated the adv secret the server asked to retire");
  link->wake_qr_codes();
  co_return true;
}

}  // namespace

void install_pairing(Client& client) {
  auto& hooks = client.routing().hooks;
  hooks.pair_iq.set(handle_pairing_iq);
  hooks.set_notification(handlers::NotificationType::LinkCodeCompanionReg,
                         [](std::shared_ptr<Client> c, SharedNode n, NotificationContext) {
                           return handle_pairing_notification(std::move(c), std::move(n));
                         });
  hooks.set_notification(handlers::NotificationType::CompanionRegRefresh, handle_companion_reg_refresh);
}

PairCodeState pair_code_state(Client& client) {
  auto link = link_of(client);
  std::lock_guard lock(link->session_mutex);
  return PairCodeState{link->session.kind, link->session.attempts};
}

namespace {

using zadazi::base::DynError;
using CodeResult = std::expected<std::string, DynError>;

CodeResult pair_failure(PairError error) { return std::unexpected(DynError(std::move(error))); }

// The display of the companion: a non-blank option as given (when it names an operating system), else the
// device properties' operating system; the server refuses a display that names none, so those become
// "Linux". Only an unknown operating system of the device properties is worth the warning.
std::string companion_display(const PairCodeOptions& options, const persistence::DeviceRecord& device,
                              std::atomic<bool>& warned) {
  const auto blank = [](const std::string& text) {
    return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
  };
  if (options.platform_display && !blank(*options.platform_display)) {
    std::atomic<bool> quiet{true};
    return zadazi::pairing::coerce_pair_display(*options.platform_display, quiet);
  }
  const std::string os = device.props && device.props->os ? *device.props->os : std::string();
  if (blank(os)) return "Linux";
  if (auto known = zadazi::pairing::platform_from_os_name(os))
    return std::string(zadazi::pairing::display_name(*known));
  return zadazi::pairing::coerce_pair_display(os, warned);
}

// Stage 1 up to its outcome; the caller reports failures.
Task<CodeResult> request_pair_code(Client& client, PairingLink& link, std::string_view phone_number,
                                   const PairCodeOptions& options) {
  auto digits = zadazi::pairing::validate_pair_phone_number(phone_number);
  if (!digits) co_return pair_failure(digits.error());
  std::string code;
  if (options.custom_code) {
    auto custom = zadazi::pairing::normalize_custom_pair_code(*options.custom_code);
    if (!custom) co_return pair_failure(custom.error());
    code = std::move(*custom);
  } else {
    code = zadazi::pairing::generate_pair_code();
  }

  auto& runtime = *client.runtime();
  const auto now = runtime.now();
  const auto lifetime = std::chrono::duration_cast<TimePoint>(kPairCodeLifetime);
  const auto expiry = now > TimePoint::max() - lifetime ? TimePoint::max() : now + lifetime;
  const auto generation = g_request_generation.fetch_add(1) + 1;
  {
    auto held = co_await link.state_lock.lock();
    std::lock_guard lock(link.session_mutex);
    auto& s = link.session;
    const bool outstanding = (s.kind == PairCodeState::Kind::Requested && now <= s.expiry) ||
                             (s.kind == PairCodeState::Kind::Waiting && (now <= s.expiry || s.attempts > 0));
    if (outstanding)
      co_return pair_failure(
          PairCodeError::code_already_outstanding(now < s.expiry ? s.expiry - now : pair::Duration{0}));
    s = Session{};
    s.kind = PairCodeState::Kind::Requested;
    s.expiry = expiry;
    s.generation = generation;
  }
  platform::log::info(kPairCode, "Starting pair code authentication");
  const auto current = [&] {
    return link.session.kind == PairCodeState::Kind::Requested && link.session.generation == generation;
  };
  // Whether the attempt is still this one; when it is and `give_up`, it is given up for a new request.
  const auto still_current = [&](bool give_up) -> Task<bool> {
    auto held = co_await link.state_lock.lock();
    std::lock_guard lock(link.session_mutex);
    if (!current()) co_return false;
    if (give_up) link.session = Session{};
    co_return true;
  };

  auto ephemeral = zadazi::libsignal::curve::KeyPair::generate();
  const auto ephemeral_public = ephemeral.public_key.bytes();
  const auto device = client.persistence().device_snapshot();
  // 131072 PBKDF2 rounds: off the runtime's workers. Named first: g++ 12 mishandles a lambda temporary
  // inside a co_await expression.
  auto wrap = [pub = ephemeral_public, code] { return zadazi::pairing::wrap_companion_ephemeral_key(pub, code); };
  auto wrapped = co_await zadazi::runtime::run_blocking(runtime, std::move(wrap));
  if (!wrapped) {
    (void)co_await still_current(true);
    co_return std::unexpected(DynError(wrapped.error()));
  }

  const std::uint32_t platform_type = options.platform_id                             ? *options.platform_id
                                      : device->props && device->props->platform_type ? *device->props->platform_type
                                                                                      : 0u;
  const std::string platform_id = std::to_string(platform_type);
  const std::string display = companion_display(options, *device, link.display_warned);
  zadazi::pairing::CompanionHello hello{*digits, device->row.noise_key.public_key, *wrapped, platform_id,
                                        display, options.show_push_notification};
  auto iq = zadazi::pairing::build_companion_hello_iq(hello, client.generate_request_id());
  // Replaced while the code was wrapped (linked by QR, or a newer request): this hello is not sent.
  if (!co_await still_current(false)) co_return pair_failure(PairCodeError(PairCodeError::Kind::Cancelled));
  auto reply = co_await PairingLink::send_prebuilt_iq(client, std::move(iq), kCompanionHelloTimeout);
  if (!reply) {
    if (!co_await still_current(true)) co_return pair_failure(PairCodeError(PairCodeError::Kind::Cancelled));
    co_return pair_failure(std::move(reply.error()));
  }
  auto ref = zadazi::pairing::read_pairing_ref(*reply);
  if (!ref) {
    (void)co_await still_current(true);
    co_return pair_failure(PairCodeError(PairCodeError::Kind::MissingPairingRef));
  }
  platform::log::info(kPairCode, "Stage 1 complete, waiting for phone confirmation");
  pair::Duration left{0};
  {
    auto held = co_await link.state_lock.lock();
    std::lock_guard lock(link.session_mutex);
    if (!current()) co_return pair_failure(PairCodeError(PairCodeError::Kind::Cancelled));
    auto& s = link.session;
    s.kind = PairCodeState::Kind::Waiting;
    s.ref = std::move(*ref);
    s.digits = *digits;
    s.code = code;
    s.ephemeral = std::move(ephemeral);
    s.attempts = 0;
    const auto at = runtime.now();
    left = at < s.expiry ? s.expiry - at : pair::Duration{0};
  }
  client.event_bus().dispatch(ClientEvent{EventType::PairCode, PairCodeEvent{code, left}});
  co_return code;
}

// Tells the application why the request failed, unless another attempt now holds the state.
Task<void> report_pair_code_failure(Client& client, PairingLink& link, const DynError& error) {
  auto held = co_await link.state_lock.lock();
  if (link.attempt_alive(client.runtime()->now())) co_return;
  PairCodeFailedEvent failed{error.message(), classify_iq_error(error.view()), std::nullopt};
  if (const auto* server = find_server_error(error.view())) failed.backoff = server->backoff;
  client.event_bus().dispatch(ClientEvent{EventType::PairCodeFailed, std::move(failed)});
}

}  // namespace

Task<std::expected<std::string, zadazi::base::DynError>> pair_with_code(Client& client, std::string phone_number,
                                                                        PairCodeOptions options) {
  auto link = link_of(client);
  auto outcome = co_await request_pair_code(client, *link, phone_number, options);
  if (!outcome) {
    const auto* pair = outcome.error().downcast_ref<PairError>();
    const auto* code = pair ? pair->pair_code_error() : nullptr;
    const bool quiet = code && (code->kind() == PairCodeError::Kind::CodeAlreadyOutstanding ||
                                code->kind() == PairCodeError::Kind::Cancelled);
    if (!quiet) co_await report_pair_code_failure(client, *link, outcome.error());
  }
  co_return outcome;
}

}  // namespace orvalis::client
