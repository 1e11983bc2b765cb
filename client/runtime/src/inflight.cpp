#include "orvalis/runtime_impl/inflight.h"

#include "platform/log/log.h"

namespace orvalis::runtime_impl {

void inflight_map_remove(CollectionWriterRegistry& registry, std::uint8_t collection, std::uint64_t writer_id) {
  {
    std::lock_guard lock(registry.mutex);
    remove_if_same(registry.writers, collection,
                   [&](const CollectionWriter& writer) { return writer.writer_id == writer_id; });
  }
  registry.changed.notify_all();
}

void log_forced_secret_buffering(std::size_t count) {
  platform::log::warn("orvalis::msg_secret_buffer",
                      "message-secret queue dropped mid-backpressure; force-buffered {} entr{}", count,
                      count == 1 ? "y" : "ies");
}

}  // namespace orvalis::runtime_impl
