// The table of top-level stanza handlers, keyed by the exact tag text. Filled once while the client is
// built and read-only afterwards, so lookups take no lock. Handlers are stateless: the client and the
// stanza come in as arguments, and each call gets its own task.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvalis/requests/received_node.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::handlers {

class StanzaHandler {
 public:
  virtual ~StanzaHandler() = default;
  // The tag this handler owns (static text).
  [[nodiscard]] virtual std::string_view tag() const noexcept = 0;
  // True when the handler took the stanza. It may raise `withhold_ack` to keep the transport
  // acknowledgement back; the flag outlives the task (the dispatch awaits it).
  virtual zadazi::runtime::Task<bool> handle(std::shared_ptr<client::Client> client, client::SharedReceived stanza,
                                             bool& withhold_ack) const = 0;
};

class Router {
 public:
  // A second handler for a tag stops the program: only the client's own construction registers.
  void register_handler(std::shared_ptr<const StanzaHandler> handler);
  [[nodiscard]] std::shared_ptr<const StanzaHandler> get(std::string_view tag) const;
  [[nodiscard]] std::size_t size() const noexcept { return handlers_.size(); }
  // The registered tags in registration order.
  [[nodiscard]] const std::vector<std::string_view>& tags() const noexcept { return order_; }

 private:
  std::unordered_map<std::string_view, std::shared_ptr<const StanzaHandler>> handlers_;
  std::vector<std::string_view> order_;
};

}  // namespace orvalis::handlers
