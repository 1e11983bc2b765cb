#include "orvalis/handlers/router.h"

#include <fmt/format.h>

#include "platform/log/log.h"

namespace orvalis::handlers {

void Router::register_handler(std::shared_ptr<const StanzaHandler> handler) {
  const std::string_view tag = handler->tag();
  if (!handlers_.emplace(tag, std::move(handler)).second)
    platform::log::panic(fmt::format("Handler for tag '{}' already registered", tag));
  order_.push_back(tag);
}

std::shared_ptr<const StanzaHandler> Router::get(std::string_view tag) const {
  auto it = handlers_.find(tag);
  return it == handlers_.end() ? nullptr : it->second;
}

}  // namespace orvalis::handlers
