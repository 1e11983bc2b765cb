// ClientBuilder: checks the parts a Client is made of (a runtime, the persistence manager over the store,
// a transport factory; everything else has a default), in a fixed order so that the first missing part is
// the one reported, refuses a stored device that belongs to a primary (mobile) session, builds the client
// and applies the options. With durability hooks it first probes the store's pending-inbound journal.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "orvalis/client/client.h"
#include "orvalis/client/durability_hooks.h"
#include "orvalis/core/client_build_error.h"

namespace orvalis::client {

class VoipMediaBackend;

class ClientBuilder {
 public:
  ClientBuilder& runtime(std::shared_ptr<zadazi::runtime::Runtime> r) {
    services_.runtime = std::move(r);
    return *this;
  }
  ClientBuilder& persistence_manager(std::shared_ptr<persistence::PersistenceManager> pm) {
    services_.persistence = std::move(pm);
    return *this;
  }
  ClientBuilder& transport_factory(std::shared_ptr<transport::TransportFactory> f) {
    services_.transport_factory = std::move(f);
    return *this;
  }
  // none: requests are refused ("no HTTP client configured"), so the built-in version is presented.
  ClientBuilder& http_client(std::shared_ptr<http::HttpClient> h) {
    services_.http_client = std::move(h);
    return *this;
  }
  // The persistence manager is the one store argument: with the registry on, the device lists, the
  // phone-number / LID mapping and the identities are kept in the store it was opened over.
  ClientBuilder& device_registry(bool on) {
    device_registry_ = on;
    return *this;
  }
  ClientBuilder& background_saver_interval(std::chrono::nanoseconds interval) {
    saver_interval_ = interval;
    return *this;
  }
  ClientBuilder& skip_history_sync(bool on) {
    skip_history_sync_ = on;
    return *this;
  }
  ClientBuilder& ab_props_fetch(bool on) {
    ab_props_fetch_ = on;
    return *this;
  }
  ClientBuilder& manual_presence(bool on) {
    manual_presence_ = on;
    return *this;
  }
  // none: the placeholder, whose every operation fails.
  ClientBuilder& voip_backend(std::shared_ptr<VoipMediaBackend> b) {
    voip_backend_ = std::move(b);
    return *this;
  }
  // Server properties to keep besides the built-in ones, by config code.
  ClientBuilder& extra_ab_prop_codes(std::vector<std::int32_t> codes) {
    extra_ab_prop_codes_ = std::move(codes);
    return *this;
  }
  // With either hook set the store's pending-inbound journal is probed before the client is made: `build`
  // blocks until the probe, run on the runtime, answers. It refuses to wait on one of the runtime's own
  // threads; a runtime that only runs while its caller drives it (the virtual clock) cannot answer it.
  ClientBuilder& durability_hooks(ClientDurabilityConfig hooks) {
    durability_hooks_ = std::move(hooks);
    return *this;
  }
  // Worker count, handshake, version and connection settings.
  ClientBuilder& options(ClientOptions o) {
    options_ = std::move(o);
    return *this;
  }
  [[nodiscard]] ClientOptions& options() noexcept { return options_; }

  [[nodiscard]] std::expected<std::shared_ptr<Client>, ClientBuildError> build();

 private:
  ClientServices services_;
  ClientOptions options_;
  std::optional<std::chrono::nanoseconds> saver_interval_;
  bool skip_history_sync_ = false;
  bool ab_props_fetch_ = true;
  bool manual_presence_ = false;
  std::shared_ptr<VoipMediaBackend> voip_backend_;
  std::vector<std::int32_t> extra_ab_prop_codes_;
  ClientDurabilityConfig durability_hooks_;
  bool device_registry_ = false;
};

}  // namespace orvalis::client
