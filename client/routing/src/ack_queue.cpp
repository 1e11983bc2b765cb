#include "orvalis/routing/ack_queue.h"

#include <limits>

#include "orvalis/errors/log_lines.h"
#include "orvalis/routing/stanza_response.h"
#include "platform/log/log.h"

namespace orvalis::client {

using zadazi::runtime::Task;
using zadazi::socket::EncryptSendErrorKind;
using zadazi::socket::SharedSendFailure;

namespace {

constexpr std::string_view kNodeIo = "orvalis::client::node_io";
constexpr int kYields = 4;

// Owns the bytes and gives the charge back when the last handle goes.
struct ChargeHolder {
  ChargeHolder(zadazi::base::Bytes f, std::shared_ptr<ByteBudget> b, std::int64_t c)
      : frame(std::move(f)), budget(std::move(b)), charge(c) {}
  ChargeHolder(const ChargeHolder&) = delete;
  ChargeHolder& operator=(const ChargeHolder&) = delete;
  ~ChargeHolder() { budget->give(charge); }
  zadazi::base::Bytes frame;
  std::shared_ptr<ByteBudget> budget;
  std::int64_t charge;
};

bool gives_up(AckLink& link, const ScopeRef& scope) {
  return scope_retired(scope) || link.ack_expected_disconnect() || !link.ack_logged_in();
}

SharedSendFailure never_handed_over() {
  return SharedSendFailure{std::make_shared<const zadazi::socket::EncryptSendError>(zadazi::socket::EncryptSendError{
      EncryptSendErrorKind::ChannelClosed, zadazi::base::make_error("sender task channel closed unexpectedly")})};
}

}  // namespace

bool ByteBudget::try_take(std::int64_t n) noexcept {
  auto left = left_.load(std::memory_order_acquire);
  while (left >= n) {
    if (left_.compare_exchange_weak(left, left - n, std::memory_order_acq_rel)) return true;
  }
  return false;
}

zadazi::base::Bytes charged_frame(zadazi::base::Bytes frame, std::shared_ptr<ByteBudget> budget, std::size_t charge) {
  auto holder = std::make_shared<ChargeHolder>(std::move(frame), std::move(budget), static_cast<std::int64_t>(charge));
  const auto* data = holder->frame.data();
  const auto size = holder->frame.size();
  return zadazi::base::Bytes::with_owner(std::move(holder), data, size);
}

std::expected<void, QueuedAck> AckQueue::try_push(QueuedAck item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= kAckQueueItems) return std::unexpected(std::move(item));
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
  return {};
}

std::vector<QueuedAck> AckQueue::take(std::size_t max) {
  std::vector<QueuedAck> out;
  std::lock_guard lock(mutex_);
  while (out.size() < max && !items_.empty()) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return out;
}

Task<bool> AckQueue::wait_ready() {
  for (;;) {
    auto listener = ready_.listen();
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) co_return true;
      if (closed_) co_return false;
    }
    co_await listener.wait();
  }
}

void AckQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool AckQueue::full() const {
  std::lock_guard lock(mutex_);
  return items_.size() >= kAckQueueItems;
}

std::size_t AckQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool is_closed_socket_kind(EncryptSendErrorKind kind) noexcept {
  return kind == EncryptSendErrorKind::Transport || kind == EncryptSendErrorKind::ChannelClosed ||
         kind == EncryptSendErrorKind::Poisoned;
}

bool is_connection_loss_error(const ClientError& error) noexcept {
  switch (error.kind()) {
    case ClientError::Kind::NotConnected:
      return true;
    case ClientError::Kind::Socket:
      return error.socket_error()->kind() == zadazi::socket::SocketError::Kind::SocketClosed;
    case ClientError::Kind::EncryptSend:
      return is_closed_socket_kind(error.encrypt_send_error()->kind);
    case ClientError::Kind::Iq: {
      const auto* iq = error.iq_error();
      switch (iq->kind()) {
        case IqError::Kind::NotConnected:
        case IqError::Kind::Disconnected:
        case IqError::Kind::InternalChannelClosed:
          return true;
        case IqError::Kind::ClientState:
          return iq->client_error() && is_connection_loss_error(*iq->client_error());
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

Task<std::expected<void, ClientError>> send_ack_directly(AckLink& link, const zadazi::binary::Node& stanza,
                                                         const ScopeRef& scope) {
  if (link.ack_expected_disconnect()) co_return std::expected<void, ClientError>{};
  if (!link.ack_logged_in()) co_return std::unexpected(ClientError::not_connected());
  auto frame = encode_transport_ack(stanza, link.ack_own_device(), true);
  if (!frame) {
    platform::log::warn(kNodeIo, "{}", log_lines::ack_encode_failed(frame.error()));
    co_return std::expected<void, ClientError>{};
  }
  if (frame->size() < 2 || (*frame)[0] != 0)
    co_return std::unexpected(ClientError::socket(zadazi::socket::SocketError::socket_closed()));
  if (scope_retired(scope)) co_return std::unexpected(ClientError::not_connected());
  std::vector<zadazi::base::Bytes> frames;
  frames.push_back(std::move(*frame));
  auto written = co_await link.ack_write(std::move(frames));
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!written->empty() && written->front()) {
    auto failure = *written->front();
    if (is_closed_socket_kind(failure.kind())) co_return std::unexpected(ClientError::not_connected());
    co_return std::unexpected(ClientError::internal(zadazi::base::make_error("{}", failure.message())));
  }
  co_return std::expected<void, ClientError>{};
}

Task<void> queue_transport_ack(AckLink& link, SharedReceived stanza, ScopeRef scope) {
  if (gives_up(link, scope)) co_return;
  auto guard = link.ack_try_read_guard();
  if (!guard) co_return;
  if (link.ack_direct_mode()) {
    auto sent = co_await send_ack_directly(link, stanza->node, scope);
    if (!sent && !is_connection_loss_error(sent.error()))
      platform::log::warn(kNodeIo, "Failed to send ack: {}", sent.error().debug_string());
    co_return;
  }
  auto frame = encode_transport_ack(stanza->node, link.ack_own_device(), true);
  if (!frame) {
    platform::log::warn(kNodeIo, "{}", log_lines::ack_encode_failed(frame.error()));
    co_return;
  }
  AckQueue& queue = link.ack_queue();
  const auto& budget = queue.budget();
  const auto charge = charge_of(frame->size());
  bool held = budget->try_take(static_cast<std::int64_t>(charge));
  for (int i = 0; i < kYields; ++i) {
    if (held && !queue.full()) break;
    if (held) {
      budget->give(static_cast<std::int64_t>(charge));
      held = false;
    }
    co_await link.ack_runtime().yield_now();
    if (gives_up(link, scope)) co_return;
    held = budget->try_take(static_cast<std::int64_t>(charge));
  }
  if (!held) {
    platform::log::warn(kNodeIo, "Transport ACK byte budget exhausted; recycling connection");
    link.ack_inbound_overload(scope);
    co_return;
  }
  auto pushed = queue.try_push(QueuedAck{charged_frame(std::move(*frame), budget, charge), std::move(*guard), scope});
  if (!pushed) {
    platform::log::warn(kNodeIo, "Transport ACK queue exhausted; recycling connection");
    link.ack_inbound_overload(scope);
  }
}

Task<void> run_ack_sender(std::shared_ptr<AckQueue> queue, std::function<std::shared_ptr<AckLink>()> upgrade) {
  for (;;) {
    if (!co_await queue->wait_ready()) co_return;
    // The link may hold the last reference to the client whose connection lock the batch's read guards
    // belong to: it is declared first so that the batch goes before it.
    auto link = upgrade();
    if (!link) {
      (void)queue->take(std::numeric_limits<std::size_t>::max());
      co_return;
    }
    auto batch = queue->take(kAckBurst);
    if (batch.empty()) continue;
    if (link->ack_expected_disconnect() || !link->ack_logged_in() || scope_retired(batch.front().scope)) continue;
    std::vector<zadazi::base::Bytes> frames;
    frames.reserve(batch.size());
    for (const auto& item : batch) frames.push_back(item.frame);
    auto written = co_await link->ack_write(std::move(frames));
    if (!written) {
      if (written.error().kind() != ClientError::Kind::NotConnected)
        platform::log::warn(kNodeIo, "Failed to send ack burst: {}", written.error().debug_string());
      continue;
    }
    for (const auto& outcome : *written) {
      if (outcome && !is_closed_socket_kind(outcome->kind()))
        platform::log::warn(kNodeIo, "Failed to send ack: {}", outcome->error->debug_string());
    }
    // The batch goes here: read guards released, charges given back.
  }
}

Task<FrameOutcomes> write_frames(zadazi::socket::NoiseSocket& socket, std::vector<zadazi::base::Bytes> frames) {
  FrameOutcomes out(frames.size());
  std::vector<std::optional<zadazi::socket::Completion>> pending(frames.size());
  bool refused = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (refused) {
      out[i] = never_handed_over();
      continue;
    }
    // Frames and verdicts that need no wait are taken without a coroutine.
    auto handed = socket.try_send_frame(std::move(frames[i]));
    if (!handed) handed = co_await socket.send_frame(std::move(frames[i]));
    if (!*handed) {
      out[i] = std::move(handed->error());
      refused = true;
    } else {
      pending[i].emplace(std::move(**handed));
    }
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!pending[i]) continue;
    auto result = zadazi::socket::NoiseSocket::try_send_result(*pending[i]);
    if (!result) result = co_await zadazi::socket::NoiseSocket::await_send_result(std::move(*pending[i]));
    if (!*result) out[i] = std::move(result->error());
  }
  co_return out;
}

}  // namespace orvalis::client
