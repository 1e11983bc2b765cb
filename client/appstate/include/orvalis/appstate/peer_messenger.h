// What app-state work needs of the client to reach the account's own devices: the own addresses, the own
// device list, a Signal session with a device, a message id, and the sending of one message to one device.
// Also the key-share signal that the receive path raises once it has stored shared app-state keys.
#pragma once

#include <zadazi/base/dyn_error.h>
#include <zadazi/binary/jid.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace message_schema {
struct Message;
}

namespace orvalis::appstate {

using zadazi::binary::Jid;

class PeerMessenger {
 public:
  virtual ~PeerMessenger() = default;
  // The own phone-number device address and the own LID, from the published device snapshot.
  [[nodiscard]] virtual std::optional<Jid> own_address() const = 0;
  [[nodiscard]] virtual std::optional<Jid> own_lid() const = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<std::vector<Jid>, zadazi::base::DynError>> devices_of(
      std::vector<Jid> users) = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> ensure_session(
      Jid device) = 0;
  [[nodiscard]] virtual std::string new_message_id() = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> send_message(
      Jid device, std::string id, const message_schema::Message& message) = 0;
  [[nodiscard]] virtual std::int64_t unix_millis() const = 0;
};

// Raised by the key-share handler after it stored keys: wakes every waiter, and stays set once set.
class KeyShareSignal {
 public:
  [[nodiscard]] zadazi::runtime::EventListener listen() const { return event_.listen(); }
  void keys_stored() {
    received_.store(true);
    event_.notify_all();
  }
  [[nodiscard]] bool received() const noexcept { return received_.load(); }

 private:
  zadazi::runtime::Event event_;
  std::atomic<bool> received_{false};
};

}  // namespace orvalis::appstate
