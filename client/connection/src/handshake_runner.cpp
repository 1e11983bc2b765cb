#include "orvalis/connection/handshake_runner.h"

#include <platform/log/log.h>

#include <string>
#include <utility>
#include <variant>

#include "orvalis/transport/socket_adapter.h"
#include "zadazi/noise/handshake.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

namespace noise = zadazi::noise;
using zadazi::runtime::Task;

namespace {

constexpr std::string_view kChoiceLog = "orvalis::handshake";
constexpr std::string_view kStepLog = "zadazi::handshake::runner";

const std::span<const std::uint8_t> kPrologue(noise::kConnectionHeader);

template <class T>
std::expected<T, ClientHandshakeError> core_failure(noise::HandshakeError e) {
  return std::unexpected(ClientHandshakeError::core(std::move(e)));
}

template <class E>
ClientHandshakeError transport_failure(E error) {
  return ClientHandshakeError::transport(zadazi::base::DynError(std::move(error)));
}

}  // namespace

struct HandshakeRunner::Keys {
  noise::GcmCipher write;
  noise::GcmCipher read;
  HandshakeKind kind = HandshakeKind::Full;
  std::optional<noise::VerifiedServerCert> chain;  // verified by a full or fallback handshake
};

HandshakeRunner::HandshakeRunner(std::shared_ptr<zadazi::runtime::Runtime> runtime,
                                 std::shared_ptr<transport::Transport> transport, TransportEvents& events,
                                 std::chrono::nanoseconds reply_timeout)
    : runtime_(std::move(runtime)), transport_(std::move(transport)), events_(events), reply_timeout_(reply_timeout) {}

Task<std::expected<void, ClientHandshakeError>> HandshakeRunner::send_preintro(
    const std::optional<std::vector<std::uint8_t>>& routing_info, std::span<const std::uint8_t> hello) {
  std::optional<std::span<const std::uint8_t>> routing;
  if (routing_info) routing = std::span<const std::uint8_t>(*routing_info);
  const auto header = noise::build_connection_header(routing);
  if (header.routing_info_used) {
    platform::log::debug(kStepLog, "Sending edge routing pre-intro for optimized reconnection");
  } else if (routing_info) {
    platform::log::warn(kStepLog, "Edge routing info provided but not used (possibly too large)");
  }
  auto frame = noise::encode_noise_frame(hello, std::span<const std::uint8_t>(header.bytes));
  if (!frame) co_return std::unexpected(transport_failure(frame.error()));
  auto sent = co_await transport_->send(zadazi::base::Bytes::from_vector(std::move(*frame)));
  if (!sent) co_return std::unexpected(transport_failure(std::move(sent.error())));
  co_return std::expected<void, ClientHandshakeError>{};
}

Task<std::expected<zadazi::base::Bytes, ClientHandshakeError>> HandshakeRunner::drive() {
  const auto deadline = runtime_->now() + reply_timeout_;
  while (true) {
    if (auto frame = noise::read_noise_frame(buffer_)) co_return std::move(*frame);
    const auto now = runtime_->now();
    if (now >= deadline) co_return std::unexpected(ClientHandshakeError::Kind::Timeout);
    auto event = co_await zadazi::runtime::runtime_timeout(*runtime_, deadline - now, events_.next());
    if (!event) co_return std::unexpected(ClientHandshakeError::Kind::Timeout);
    if (!*event) co_return std::unexpected(ClientHandshakeError::Kind::StreamClosed);
    if (auto* data = std::get_if<transport::DataReceived>(&**event)) {
      buffer_.append(std::move(data->data));
    } else if (auto* gone = std::get_if<transport::Disconnected>(&**event)) {
      platform::log::debug(kStepLog, "Transport disconnected during handshake: {}", gone->reason.display());
      co_return std::unexpected(ClientHandshakeError::Kind::Disconnected);
    }
    // Connected: nothing to do.
  }
}

Task<std::expected<void, ClientHandshakeError>> HandshakeRunner::send_finish(std::span<const std::uint8_t> finish) {
  auto frame = noise::encode_noise_frame(finish);
  if (!frame) co_return std::unexpected(transport_failure(frame.error()));
  auto sent = co_await transport_->send(zadazi::base::Bytes::from_vector(std::move(*frame)));
  if (!sent) co_return std::unexpected(transport_failure(std::move(sent.error())));
  co_return std::expected<void, ClientHandshakeError>{};
}

Task<std::expected<HandshakeRunner::Keys, ClientHandshakeError>> HandshakeRunner::full(
    const HandshakeDevice& device, std::vector<std::uint8_t> payload, const noise::CertTrust& trust) {
  auto hs = noise::XxHandshake::create(device.noise_key, std::move(payload), kPrologue, trust);
  if (auto sent = co_await send_preintro(device.edge_routing_info, hs.write_client_hello()); !sent)
    co_return std::unexpected(std::move(sent.error()));
  auto reply = co_await drive();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  platform::log::debug(kStepLog, "[socket] openChatSocket rcv hello");
  auto finish = hs.read_server_hello(reply->span());
  if (!finish) co_return core_failure<Keys>(std::move(finish.error()));
  platform::log::debug(kStepLog, "[socket] continueFullHandshakeCore client finish and deriving secrets");
  if (auto sent = co_await send_finish(*finish); !sent) co_return std::unexpected(std::move(sent.error()));
  auto done = std::move(hs).finish();
  if (!done) co_return core_failure<Keys>(std::move(done.error()));
  platform::log::info(kStepLog, "Handshake complete (XX), switching to encrypted communication");
  co_return Keys{std::move(done->write), std::move(done->read), HandshakeKind::Full, done->server_cert};
}

Task<std::expected<HandshakeRunner::Keys, ClientHandshakeError>> HandshakeRunner::resume(
    const HandshakeDevice& device, std::span<const std::uint8_t, 32> server_static, std::vector<std::uint8_t> payload,
    const noise::CertTrust& trust, bool& fell_back) {
  auto ik = noise::IkHandshake::create(device.noise_key, server_static, std::move(payload), kPrologue);
  platform::log::debug(kStepLog, "[socket] resumeNoiseHandshake send hello");
  auto hello = ik.write_client_hello();
  if (!hello) co_return core_failure<Keys>(std::move(hello.error()));
  if (auto sent = co_await send_preintro(device.edge_routing_info, *hello); !sent)
    co_return std::unexpected(std::move(sent.error()));
  auto reply = co_await drive();
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  platform::log::debug(kStepLog, "[socket] resumeNoiseHandshake rcv hello");
  auto answer = std::move(ik).read_server_hello(reply->span());
  if (!answer) co_return core_failure<Keys>(std::move(answer.error()));
  if (auto* done = std::get_if<noise::IkComplete>(&*answer)) {
    platform::log::debug(kStepLog, "[socket] resumeNoiseHandshake deriving secrets");
    platform::log::info(kStepLog, "Handshake complete (IK), switching to encrypted communication");
    co_return Keys{std::move(done->write), std::move(done->read), HandshakeKind::Resumed, std::nullopt};
  }
  fell_back = true;
  platform::log::debug(kStepLog,
                       "[socket] resumeNoiseHandshake failed: serverStaticCiphertext not null: doFallbackHandshake "
                       "continuing handshake with given server hello");
  auto fb = noise::XxFallbackHandshake::create(std::get<noise::IkFallback>(std::move(*answer)), kPrologue, trust);
  auto finish = fb.read_server_hello();
  if (!finish) co_return core_failure<Keys>(std::move(finish.error()));
  platform::log::debug(kStepLog, "[socket] continueFullHandshakeCore client finish and deriving secrets (XXfallback)");
  if (auto sent = co_await send_finish(*finish); !sent) co_return std::unexpected(std::move(sent.error()));
  auto done = std::move(fb).finish();
  if (!done) co_return core_failure<Keys>(std::move(done.error()));
  platform::log::info(kStepLog, "Handshake complete (XXfallback), switching to encrypted communication");
  co_return Keys{std::move(done->write), std::move(done->read), HandshakeKind::Fallback, done->server_cert};
}

Task<std::expected<HandshakeSuccess, HandshakeFailure>> HandshakeRunner::run(
    const HandshakeDevice& device, std::vector<std::uint8_t> payload, noise::CertTrust trust,
    bool always_full_handshake, std::atomic<std::uint32_t>& resume_failure_count,
    zadazi::socket::SocketOptions options) {
  const HandshakeChoice choice = choose_handshake(
      {always_full_handshake, device.paired, resume_failure_count.load(), device.cached_chain, trust.now_unix_seconds});
  const bool resume_attempted = choice.pattern == HandshakePattern::Resume;
  bool fell_back = false;
  if (resume_attempted) {
    platform::log::debug(kChoiceLog, "[socket] resumeNoiseHandshake started");
  } else {
    platform::log::debug(kChoiceLog, "[socket] doFullHandshake: openChatSocket send hello");
  }
  if (device.mobile_bound)
    co_return std::unexpected(HandshakeFailure{ClientHandshakeError::Kind::MobileDeviceRequiresProfile, false});

  // Two awaits, not one over a conditional: g++ 12 destroys a conditional's awaited temporary twice.
  std::optional<std::expected<Keys, ClientHandshakeError>> result;
  if (resume_attempted) {
    result.emplace(co_await resume(device, choice.server_static, std::move(payload), trust, fell_back));
  } else {
    result.emplace(co_await full(device, std::move(payload), trust));
  }
  auto& keys = *result;
  if (!keys) {
    const bool clear = clears_cached_chain(keys.error(), resume_attempted, fell_back);
    if (clear) {
      platform::log::warn(kChoiceLog,
                          "[socket] resumeNoiseHandshake failed crypto-fatally; clearing cached server cert chain and "
                          "forcing XX next connect: {}",
                          keys.error().message());
      resume_failure_count.fetch_add(1);
    }
    co_return std::unexpected(HandshakeFailure{std::move(keys.error()), clear});
  }
  HandshakeSuccess out;
  out.kind = keys->kind;
  out.store_chain = chain_to_store(keys->chain, device.paired);
  resume_failure_count.store(0);
  out.frames = std::move(buffer_);
  out.socket = zadazi::socket::NoiseSocket::create(runtime_, transport::socket_transport(transport_),
                                                   std::move(keys->write), std::move(keys->read), std::move(options));
  co_return out;
}

}  // namespace orvalis::client
