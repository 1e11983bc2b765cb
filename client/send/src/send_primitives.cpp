#include "orvalis/send/send_primitives.h"

#include <utility>

#include "orvalis/client/client.h"
#include "orvalis/client/node_waiters.h"
#include "orvalis/client/routing_state.h"
#include "zadazi/binary/error.h"
#include "zadazi/socket/noise_socket.h"

namespace orvalis::send {

namespace {

using client::ClientError;

// Holds the caller's value until the sender task has written the frame (or dropped it).
class WriteGuard final : public zadazi::socket::SendObserver {
 public:
  explicit WriteGuard(std::shared_ptr<void> value) : value_(std::move(value)) {}
  void on_write_started() override {}
  void on_written() override { value_.reset(); }

 private:
  std::shared_ptr<void> value_;
};

ClientError send_failure(const zadazi::socket::SharedSendFailure& f) {
  return ClientError::encrypt_send(zadazi::socket::EncryptSendError{
      f.kind(), zadazi::base::make_error(zadazi::base::redacted_error_text(f.error->cause))});
}

ClientError malformed(zadazi::binary::BinaryError e) {
  return ClientError::socket(zadazi::socket::SocketError::marshal(std::move(e)));
}

}  // namespace

zadazi::runtime::Task<std::expected<void, ClientError>> send_node(client::Client& client,
                                                                  const zadazi::binary::Node& node,
                                                                  std::shared_ptr<void> write_guard) {
  if (!write_guard) co_return co_await client.send_node(node);
  auto frame = client::encode_outgoing_node(client.routing().sent_nodes, node);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  if (frame->empty()) co_return std::unexpected(malformed(zadazi::binary::BinaryError::empty_data()));
  if ((*frame)[0] != 0)
    co_return std::unexpected(malformed(zadazi::binary::BinaryError::unexpected_format_byte((*frame)[0])));
  if (frame->size() == 1) co_return std::unexpected(malformed(zadazi::binary::BinaryError::empty_data()));
  auto socket = client.noise_socket();
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  std::shared_ptr<zadazi::socket::SendObserver> guard = std::make_shared<WriteGuard>(std::move(write_guard));
  auto queued = co_await (*socket)->send_frame(std::move(*frame), std::move(guard));
  if (!queued) co_return std::unexpected(send_failure(queued.error()));
  auto sent = co_await zadazi::socket::NoiseSocket::await_send_result(std::move(*queued));
  if (!sent) co_return std::unexpected(send_failure(sent.error()));
  co_return std::expected<void, ClientError>{};
}

}  // namespace orvalis::send
