// A client connected to the stand-in on loopback (transport and Noise socket installed; no login answer
// needed), on a real runtime; the wall clock is real time held still so that repeats fall in one millisecond.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "internal/client_impl.h"
#include "ops_fixture.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/transport_dial.h"

namespace orvalis::client::testing {

struct WireRig {
  std::unique_ptr<velmora_test::chat_server::ChatServer> server;
  std::optional<OpsRig> rig;
  std::shared_ptr<velmora_test::chat_server::Connection> conn;
  // Real time (the certificate check reads it), held still.
  std::atomic<std::int64_t> now_ms{
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()};

  // `pn`: the account's own address, for what is sent from it (acknowledgements); none for a device not yet
  // paired.
  explicit WireRig(std::optional<zadazi::binary::Jid> pn = std::nullopt) {
    namespace cs = velmora_test::chat_server;
    cs::Options server_options;
    server_options.registration = cs::LoginReply::nothing();
    auto s = cs::ChatServer::start(std::move(server_options));
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    ClientOptions options;
    options.override_version = kBuiltInClientVersion;
    options.trust_root = TrustRoot{server->root_public_key(), server->root_serial()};
    options.wall_clock_ms = [this] { return now_ms.load(); };
    auto row = persistence::new_device(1'700'000'000'000);
    row.push_name = "Ada";
    row.pn = std::move(pn);
    rig.emplace(std::move(row), velmora_test::transport_factory(server->url()), std::move(options));
  }
  ~WireRig() {
    auto parts = rig->client->impl().take();
    if (parts.transport) (void)rig->runtime->block_on(parts.transport->disconnect());
    parts = {};
    rig.reset();
    server->stop();
  }
  bool connect() {
    using namespace std::chrono_literals;
    auto r = rig->run(rig->client->connect());
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return false;
    }
    conn = server->wait_connection(0, 5s);
    return conn && conn->wait_established(5s);
  }
};

}  // namespace orvalis::client::testing
