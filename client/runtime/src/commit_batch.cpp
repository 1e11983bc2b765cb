#include "orvalis/runtime_impl/commit_batch.h"

#include "platform/log/log.h"

namespace orvalis::runtime_impl {

void log_commit_batch_restored(std::size_t count) {
  platform::log::warn("orvalis::message::commit_batch",
                      "Restored {} uncommitted inbound messages to the batch after a failed or cancelled commit",
                      count);
}

}  // namespace orvalis::runtime_impl
