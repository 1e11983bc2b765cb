#include "orvalis/client/voip_backend.h"

#include "internal/client_impl.h"

namespace orvalis::client {

namespace {

class PlaceholderVoipBackend final : public VoipMediaBackend {
 public:
  std::expected<void, voip::VoipError> attach_call(std::string_view) override { return refused(); }
  std::expected<void, voip::VoipError> detach_call(std::string_view) override { return refused(); }

 private:
  static std::unexpected<voip::VoipError> refused() {
    return std::unexpected(voip::VoipError(voip::VoipError::Kind::NoMediaBackend));
  }
};

}  // namespace

std::shared_ptr<VoipMediaBackend> make_placeholder_voip_backend() { return std::make_shared<PlaceholderVoipBackend>(); }

bool install_voip_backend(Client& client, std::shared_ptr<VoipMediaBackend> backend) {
  auto& impl = client.impl();
  std::lock_guard lock(impl.voip_mutex);
  if (impl.voip) return false;
  impl.voip = std::move(backend);
  return true;
}

std::shared_ptr<VoipMediaBackend> voip_backend(const Client& client) {
  auto& impl = client.impl();
  std::lock_guard lock(impl.voip_mutex);
  return impl.voip;
}

}  // namespace orvalis::client
