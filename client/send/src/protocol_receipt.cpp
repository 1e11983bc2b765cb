#include "orvalis/send/protocol_receipt.h"

#include "orvalis/client/client.h"
#include "orvalis/persistence/persistence_manager.h"
#include "platform/log/log.h"
#include "zadazi/binary/node.h"

namespace orvalis::send {

zadazi::runtime::Task<void> send_receipt(client::Client& client, std::string message_id, client::ReceiptType type) {
  if (message_id.empty()) co_return;
  auto snapshot = client.persistence().device_snapshot();
  if (!snapshot || !snapshot->row.pn) co_return;
  const std::string to = snapshot->row.pn->to_non_ad().to_string();
  auto receipt = zadazi::binary::NodeBuilder("receipt")
                     .attr_string_core("id", message_id)
                     .attr_str_core("type", type.wire_name())
                     .attr_string_core("to", to)
                     .build();
  if (auto sent = co_await client.send_node(receipt); !sent)
    platform::log::warn("orvalis::client::messaging",
                        "Failed to send protocol receipt of type {} for message ID {}: {}", type.debug_string(),
                        message_id, sent.error().debug_string());
}

}  // namespace orvalis::send
