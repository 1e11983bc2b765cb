// The media backend behind the client's calls, given by the application when it builds the client and
// installed once. A client built without one gets the placeholder, whose every operation fails with "no VoIP
// media backend is installed for this client", so the call paths report the absence instead of crashing.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "orvalis/voip/call_errors.h"

namespace orvalis::client {

class Client;

class VoipMediaBackend {
 public:
  virtual ~VoipMediaBackend() = default;
  // Prepares the media session of a call whose relay transport is being connected.
  [[nodiscard]] virtual std::expected<void, voip::VoipError> attach_call(std::string_view call_id) = 0;
  // Releases the call's media session.
  [[nodiscard]] virtual std::expected<void, voip::VoipError> detach_call(std::string_view call_id) = 0;
};

[[nodiscard]] std::shared_ptr<VoipMediaBackend> make_placeholder_voip_backend();

// The client's set-once slot: false (and the slot unchanged) when a backend is already installed.
[[nodiscard]] bool install_voip_backend(Client& client, std::shared_ptr<VoipMediaBackend> backend);
// The installed backend; none before the builder installed one.
[[nodiscard]] std::shared_ptr<VoipMediaBackend> voip_backend(const Client& client);

}  // namespace orvalis::client
