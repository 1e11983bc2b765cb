#include "orvalis/client/chat_connection.h"

#include "zadazi/runtime/timeout.h"

// g++ 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvalis::client {

zadazi::runtime::Task<std::expected<ChatConnection, ChatConnectFailure>> open_chat_connection(
    std::shared_ptr<zadazi::runtime::Runtime> runtime, transport::TransportFactory& factory, ChatConnectRequest request,
    std::atomic<std::uint32_t>& resume_failure_count) {
  const ConnectLimits limits = request.limits;
  const auto started = runtime->now();
  auto opened = co_await zadazi::runtime::runtime_timeout(*runtime, limits.transport, factory.create());
  // A dial cancelled by the limit may still answer, with its own "cancelled" failure: the limit decides.
  if (opened && !*opened && runtime->now() - started >= limits.transport)
    opened = std::unexpected(zadazi::runtime::RuntimeError::Elapsed);
  if (!opened)
    co_return std::unexpected(
        ChatConnectFailure{LifecycleError::timeout(ConnectStage::Transport, limits.transport), false});
  if (!*opened)
    co_return std::unexpected(
        ChatConnectFailure{LifecycleError::transport(zadazi::base::DynError(std::move(opened->error()))), false});

  ChatConnection out;
  out.transport = (*opened)->transport;
  out.events = std::make_unique<TransportEvents>(*runtime, std::move((*opened)->events));
  HandshakeRunner runner(runtime, out.transport, *out.events, limits.handshake_reply);
  auto done =
      co_await runner.run(request.device, std::move(request.payload), request.trust, request.always_full_handshake,
                          resume_failure_count, std::move(request.socket_options));
  if (!done) {
    co_await close_transport_bounded(*runtime, out.transport, limits.close);
    auto& failed = done.error();
    co_return std::unexpected(
        ChatConnectFailure{LifecycleError::handshake(std::move(failed.error)), failed.clear_cached_chain});
  }
  out.handshake = std::move(*done);
  co_return out;
}

}  // namespace orvalis::client
