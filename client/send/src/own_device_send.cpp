#include "orvalis/send/own_device_send.h"

#include <memory>

#include "message_schema/message.schema.h"
#include "orvalis/client/app_state_link.h"
#include "orvalis/client/client.h"
#include "orvalis/send/e2e_send.h"

namespace orvalis::send {

namespace {

using zadazi::base::DynError;
using zadazi::runtime::Task;

// Holds the client weakly: the client keeps its sender.
class OwnDevicePeers final : public client::AppStatePeerSender {
 public:
  explicit OwnDevicePeers(std::weak_ptr<client::Client> client) : client_(std::move(client)) {}
  Task<std::expected<void, DynError>> send_peer_message(zadazi::binary::Jid device, std::string id,
                                                        const message_schema::Message& message) override {
    auto client = client_.lock();
    if (!client) co_return std::unexpected(zadazi::base::make_error("the client is going away"));
    co_return co_await send_to_own_device(*client, std::move(device), std::move(id), message);
  }

 private:
  std::weak_ptr<client::Client> client_;
};

}  // namespace

Task<std::expected<void, DynError>> send_to_own_device(client::Client& client, zadazi::binary::Jid device,
                                                       std::string message_id, const message_schema::Message& message) {
  E2eSendRequest request;
  request.to = std::move(device);
  request.peer = true;
  request.message_id = std::move(message_id);
  request.skip_sent_record = true;
  request.message = std::make_shared<const message_schema::Message>(message.deep_clone());
  auto sent = co_await send_message_impl(client, std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return std::expected<void, DynError>{};
}

void install_app_state_peer_sending(client::Client& client) {
  client::install_app_state_peer_sender(client, std::make_shared<OwnDevicePeers>(client.weak_from_this()));
}

}  // namespace orvalis::send
