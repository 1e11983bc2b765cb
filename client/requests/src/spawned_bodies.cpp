#include "internal/spawned_bodies.h"

namespace orvalis::client {

namespace {

zadazi::runtime::Task<void> deliver(BotDelivery delivery) {
  auto loop = std::move(delivery.loop);
  co_await loop(std::move(delivery.client));
  delivery.captured.clear();
}

zadazi::runtime::Task<void> flush_once(std::shared_ptr<MessageSecretFlush> buffer) {
  (void)co_await buffer->flush();  // the flush logs a failed write itself
}

}  // namespace

void spawn_bot_event_delivery(zadazi::runtime::Runtime& runtime, BotDelivery delivery) {
  if (!delivery.loop) return;
  runtime.spawn_detached(deliver(std::move(delivery)));
}

void flush_detached(zadazi::runtime::Runtime& runtime, std::shared_ptr<MessageSecretFlush> buffer) {
  if (!buffer) return;
  runtime.spawn_detached(flush_once(std::move(buffer)));
}

}  // namespace orvalis::client
