// What the application's inbound durability hook is told of each received message before any of them is
// acknowledged: the message, its envelope and the two event values (passed through unchanged).
#pragma once

#include <cstdint>
#include <memory>

#include "message_schema/message.schema.h"
#include "orvalis/client/envelope.h"

namespace orvalis::client {

struct CommitSummary {
  std::uint32_t first_value = 0;
  std::uint32_t second_value = 0;
  std::shared_ptr<const message_schema::Message> message;
  SharedEnvelope envelope;
};

}  // namespace orvalis::client
