// Two one-step task bodies: the bot facade's event delivery, which keeps the client only weakly so that it
// never holds a dropped client alive, and the message-secret buffer's detached flush, which keeps the
// buffer alive until its write is done even when the buffer's owner has gone.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvalis::client {

class Client;

struct BotDelivery {
  std::weak_ptr<Client> client;
  // The facade's parts the loop uses; released when the loop ends.
  std::vector<std::shared_ptr<const void>> captured;
  std::function<zadazi::runtime::Task<void>(std::weak_ptr<Client>)> loop;
};
void spawn_bot_event_delivery(zadazi::runtime::Runtime& runtime, BotDelivery delivery);

// What the detached flush needs of the buffer: one flush, which logs its own failure.
class MessageSecretFlush {
 public:
  virtual ~MessageSecretFlush() = default;
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<void, std::string>> flush() = 0;
};
void flush_detached(zadazi::runtime::Runtime& runtime, std::shared_ptr<MessageSecretFlush> buffer);

}  // namespace orvalis::client
