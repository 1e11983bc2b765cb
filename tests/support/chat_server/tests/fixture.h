// A stand-in on loopback, a threaded runtime for the client side, and payloads built with the client's
// own schema code.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "message_schema/client_payload.schema.h"
#include "tests/test_client.h"
#include "velmora_test/chat_server/chat_server.h"
#include "zadazi/libsignal/curve/keys.h"
#include "zadazi/runtime/asio_runtime.h"

namespace velmora_test::chat_server::test {

using namespace std::chrono_literals;

inline std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

inline void set_version(message_schema::ClientPayload& p) {
  auto& v = p.user_agent.emplace().app_version.emplace();
  v.primary = 2;
  v.secondary = 3000;
  v.tertiary = 1054751086;
}

inline std::vector<std::uint8_t> login_payload(std::uint64_t username, std::uint32_t device) {
  message_schema::ClientPayload p;
  p.username = username;
  p.device = device;
  p.counter = 0;
  set_version(p);
  return p.encode_to_vec();
}

inline std::string as_text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// A registration payload as an unpaired device sends it; `spoil` breaks one part of it.
enum class Spoil { Nothing, Signature, BuildHash, KeyType };
inline std::vector<std::uint8_t> registration_payload(Spoil spoil = Spoil::Nothing) {
  namespace curve = zadazi::libsignal::curve;
  const auto identity = curve::KeyPair::generate();
  const auto signed_pre_key = curve::KeyPair::generate();
  const auto serialized = signed_pre_key.public_key.serialize();
  std::array<std::uint8_t, 64> nonce{};
  nonce.fill(7);
  auto sig = identity.private_key.signing_key().sign_with_nonce(serialized, nonce);
  if (spoil == Spoil::Signature) sig[5] ^= 1;
  message_schema::ClientPayload p;
  set_version(p);
  auto& r = p.registration.emplace();
  r.registration_id = std::string("\x00\x00\x30\x39", 4);
  r.key_type = spoil == Spoil::KeyType ? std::string("\x06", 1) : std::string("\x05", 1);
  r.identity_key = as_text(identity.public_key.bytes());
  r.signed_pre_key_id = std::string("\x00\x00\x01", 3);
  r.signed_pre_key = as_text(signed_pre_key.public_key.bytes());
  r.signed_pre_key_signature = as_text(sig);
  // MD5 of "2.3000.1054751086".
  auto hash = chat_server::md5(std::span(reinterpret_cast<const std::uint8_t*>("2.3000.1054751086"), 17));
  if (spoil == Spoil::BuildHash) hash[0] ^= 1;
  r.build_hash = as_text(hash);
  message_schema::CompanionProps props;
  props.os = "Velmora";
  const auto encoded = props.encode_to_vec();
  r.companion_props = as_text(encoded);
  return p.encode_to_vec();
}

struct World {
  std::unique_ptr<ChatServer> server;
  std::shared_ptr<zadazi::runtime::AsioRuntime> runtime;

  explicit World(Options options = {}) {
    auto s = ChatServer::start(std::move(options));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    if (s) server = std::move(*s);
    auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 1});
    EXPECT_TRUE(rt.has_value());
    if (rt) runtime = *rt;
  }
  ~World() {
    if (runtime) runtime->shutdown();
    if (server) server->stop();
  }

  // A login as device 7 of user 15551230000, trusting the server's root at the wall-clock time.
  ClientSetup setup() const {
    ClientSetup s;
    s.url = server->url();
    s.payload = login_payload(15551230000, 7);
    s.trust.root_key = server->root_public_key();
    s.trust.root_serial = server->root_serial();
    s.trust.now_unix_seconds = unix_seconds();
    return s;
  }

  void run(Task<void> task) { EXPECT_TRUE(runtime->block_on(std::move(task))) << "the client task did not finish"; }
  template <typename T>
  T run(Task<T> task) {
    auto r = runtime->block_on(std::move(task));
    EXPECT_TRUE(r.has_value()) << "the client task did not finish";
    return std::move(*r);
  }

  std::expected<std::unique_ptr<TestClient>, ClientFailure> connect(ClientSetup s) {
    return run(TestClient::connect(runtime, std::move(s)));
  }
};

inline std::string describe(const ClientFailure& f) { return kind_name(f.kind) + ": " + f.text; }

}  // namespace velmora_test::chat_server::test
