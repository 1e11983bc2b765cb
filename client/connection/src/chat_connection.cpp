#include "orvalis/connection/chat_connection.h"

#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

zadazi::runtime::Task<std::expected<OpenedTransport, LifecycleError>> open_transport(
    std::shared_ptr<zadazi::runtime::Runtime> runtime, transport::TransportFactory& factory,
    std::chrono::nanoseconds limit) {
  const auto started = runtime->now();
  auto opened = co_await zadazi::runtime::runtime_timeout(*runtime, limit, factory.create());
  // A dial cancelled by the limit may still answer, with its own "cancelled" failure: the limit decides.
  if (opened && !*opened && runtime->now() - started >= limit)
    opened = std::unexpected(zadazi::runtime::RuntimeError::Elapsed);
  if (!opened) co_return std::unexpected(LifecycleError::timeout(ConnectStage::Transport, limit));
  if (!*opened)
    co_return std::unexpected(LifecycleError::transport(zadazi::base::DynError(std::move(opened->error()))));
  OpenedTransport out;
  out.transport = (*opened)->transport;
  out.events = std::make_unique<TransportEvents>(std::move((*opened)->events));
  co_return out;
}

zadazi::runtime::Task<std::expected<HandshakeSuccess, ChatConnectFailure>> handshake_over(
    std::shared_ptr<zadazi::runtime::Runtime> runtime, OpenedTransport& opened, ChatConnectRequest request,
    std::atomic<std::uint32_t>& resume_failure_count) {
  const ConnectLimits limits = request.limits;
  HandshakeRunner runner(runtime, opened.transport, *opened.events, limits.handshake_reply);
  auto done =
      co_await runner.run(request.device, std::move(request.payload), request.trust, request.always_full_handshake,
                          resume_failure_count, std::move(request.socket_options));
  if (!done) {
    co_await close_transport_bounded(*runtime, opened.transport, limits.close);
    auto& failed = done.error();
    co_return std::unexpected(
        ChatConnectFailure{LifecycleError::handshake(std::move(failed.error)), failed.clear_cached_chain});
  }
  co_return std::move(*done);
}

zadazi::runtime::Task<std::expected<ChatConnection, ChatConnectFailure>> open_chat_connection(
    std::shared_ptr<zadazi::runtime::Runtime> runtime, transport::TransportFactory& factory, ChatConnectRequest request,
    std::atomic<std::uint32_t>& resume_failure_count) {
  auto opened = co_await open_transport(runtime, factory, request.limits.transport);
  if (!opened) co_return std::unexpected(ChatConnectFailure{std::move(opened.error()), false});
  auto done = co_await handshake_over(runtime, *opened, std::move(request), resume_failure_count);
  if (!done) co_return std::unexpected(std::move(done.error()));
  ChatConnection out;
  out.transport = std::move(opened->transport);
  out.events = std::move(opened->events);
  out.handshake = std::move(*done);
  co_return out;
}

}  // namespace orvalis::client
