// The runnable program: started as a person would start it, it prints the URL and root key the client
// needs, keeps its keys in a file across restarts, and a client resumes with the key it cached before.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fixture.h"
#include "velmora_test/servers/process.h"

namespace velmora_test::chat_server::test {
namespace {

namespace servers = velmora_test::servers;

struct Started {
  servers::ChildProcess process;
  std::string url;
  Key32 root{};
};

std::optional<Started> start_program(const servers::TempDir& dir, const std::string& log_name) {
  const uint16_t port = servers::free_loopback_port();
  const std::string log = (dir.path() / log_name).string();
  auto p = servers::ChildProcess::start(
      {VELMORA_CHAT_SERVER_PROGRAM, "--port", std::to_string(port), "--keys", (dir.path() / "keys").string()}, log);
  EXPECT_TRUE(p.has_value());
  if (!p) return std::nullopt;
  constexpr std::string_view kRootLine = "root public key ";
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const size_t at = s.find(kRootLine);
    if (at != std::string::npos && s.size() >= at + kRootLine.size() + 64) {
      auto bytes = from_hex(std::string_view(s).substr(at + kRootLine.size(), 64));
      if (!bytes) break;
      Started out{std::move(*p), "ws://127.0.0.1:" + std::to_string(port) + "/ws/chat", {}};
      std::copy(bytes->begin(), bytes->end(), out.root.begin());
      return out;
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the program printed no root key";
  return std::nullopt;
}

TEST(ChatServerProgramTest, PrintsWhatTheClientNeedsAndKeepsItsKeys) {
  servers::TempDir dir;
  auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(rt.has_value());
  auto setup = [&](const Started& s) {
    ClientSetup c;
    c.url = s.url;
    c.payload = login_payload(15551230000, 7);
    c.trust.root_key = s.root;
    c.trust.now_unix_seconds = unix_seconds();
    return c;
  };
  std::optional<zadazi::noise::VerifiedServerCert> cached;
  Key32 first_root{};
  {
    auto program = start_program(dir, "first.log");
    ASSERT_TRUE(program.has_value());
    first_root = program->root;
    auto client = (*rt)->block_on(TestClient::connect(*rt, setup(*program)));
    ASSERT_TRUE(client.has_value() && client->has_value()) << describe(client->error());
    auto success = (*rt)->block_on((**client)->receive(2s));
    ASSERT_TRUE(success && success->has_value());
    EXPECT_EQ((*success)->tag.view(), "success");
    cached = (**client)->server_cert();
    (*rt)->block_on((**client)->close());
  }
  auto again = start_program(dir, "second.log");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->root, first_root);
  auto s = setup(*again);
  s.cached = cached;
  auto client = (*rt)->block_on(TestClient::connect(*rt, s));
  ASSERT_TRUE(client.has_value() && client->has_value()) << describe(client->error());
  EXPECT_EQ((**client)->resumed(), Resumed::Ik);
  (*rt)->block_on((**client)->close());
  client.reset();  // before the runtime its transport runs on
  (*rt)->shutdown();
}

}  // namespace
}  // namespace velmora_test::chat_server::test
