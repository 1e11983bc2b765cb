#include "orvalis/client/send_adapters.h"

#include "internal/stanza_ops.h"
#include "orvalis/client/client.h"

namespace orvalis::client {

zadazi::runtime::Task<std::expected<void, ClientError>> send_iq_node_future(std::shared_ptr<Client> client,
                                                                            zadazi::binary::Node node) {
  auto sent = co_await client->send_node(node);
  co_return sent;
}

zadazi::runtime::Task<std::expected<void, ClientError>> send_iq_frame_future(std::shared_ptr<Client> client,
                                                                             zadazi::base::Bytes frame) {
  auto sent = co_await send_encoded_node(*client, std::move(frame));
  co_return sent;
}

}  // namespace orvalis::client
