#include "orvalis/client/push_name.h"

#include <memory>
#include <utility>

#include "internal/stanza_ops.h"
#include "orvalis/client/client.h"
#include "orvalis/core/app_state_events.h"
#include "orvalis/core/client_event.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/persistence/device_accessors.h"
#include "orvalis/persistence/device_command.h"
#include "orvalis/persistence/persistence_manager.h"
#include "platform/log/log.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kTarget = "orvalis::client::accessors";

zadazi::runtime::Task<void> announce_after_push_name(std::shared_ptr<Client> client) {
  // A manual presence policy sends no presence.
  if (!client->auto_available_presence().load()) co_return;
  auto sent = co_await send_presence(*client, true);
  if (!sent) {
    platform::log::warn(kTarget, "Failed to send presence after push name update: {}", sent.error().message());
    co_return;
  }
  platform::log::debug(kTarget, "Sent presence after push name update.");
}

}  // namespace

zadazi::runtime::Task<void> update_push_name(Client& client, std::string name) {
  std::string old_name = persistence::push_name(client.persistence());
  if (old_name == name) co_return;
  platform::log::debug(kTarget, "Updating push name");
  // The command is a named value moved into the call: a braced temporary in a coroutine argument is not
  // moved reliably by this compiler.
  persistence::DeviceCommand command = persistence::cmd::SetPushName{name};
  auto stored = client.persistence().process_device_command(std::move(command));
  co_await std::move(stored);
  AppStateActionEvent event;
  event.old_name = std::move(old_name);
  event.new_name = std::move(name);
  event.flag = true;
  client.event_bus().dispatch(ClientEvent{EventType::SelfPushNameUpdated, std::move(event)});
  client.runtime()->spawn_detached(announce_after_push_name(client.shared_from_this()));
}

}  // namespace orvalis::client
