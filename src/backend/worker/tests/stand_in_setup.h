// The client set-up of a worker against the stand-in: its loopback URL, its root key, and a store key
// given by the test.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "orvalis/client/client.h"
#include "orvalis/client/client_builder.h"
#include "velmora/backend/backend_handle.h"
#include "velmora_test/transport_dial.h"

namespace velmora::backend::testing {

class StandInSetup final : public ClientSetup {
 public:
  // `http`: the client's HTTP client, for media; none: no HTTP.
  StandInSetup(std::string url, orvalis::client::TrustRoot root, std::array<std::uint8_t, 32> key,
               std::shared_ptr<orvalis::http::HttpClient> http = nullptr)
      : url_(std::move(url)), root_(root), key_(key), http_(std::move(http)) {}
  std::optional<std::string> configure(orvalis::client::ClientBuilder& builder,
                                       const std::shared_ptr<zadazi::runtime::Runtime>&) override {
    builder.transport_factory(velmora_test::transport_factory(url_));
    orvalis::client::ClientOptions options;
    options.trust_root = root_;
    builder.options(std::move(options));
    if (http_) builder.http_client(http_);
    return std::nullopt;
  }
  std::expected<std::optional<std::array<std::uint8_t, 32>>, std::string> store_key() override { return key_; }

 private:
  std::string url_;
  orvalis::client::TrustRoot root_;
  std::array<std::uint8_t, 32> key_;
  std::shared_ptr<orvalis::http::HttpClient> http_;
};

}  // namespace velmora::backend::testing
