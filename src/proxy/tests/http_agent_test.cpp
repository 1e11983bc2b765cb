// The application's HTTP client through real proxies on loopback (microsocks for SOCKS5, tinyproxy for
// HTTP CONNECT) to a real HTTPS host, a direct connection when no proxy is set, and an unusable proxy that
// fails instead of going direct.
#include "velmora/proxy/http_agent.h"

#include <gtest/gtest.h>

#include "velmora_test/servers/https_host.h"
#include "zadazi/runtime/asio_runtime.h"

namespace velmora::proxy {
namespace {

namespace servers = velmora_test::servers;
using orvalis::http::HttpRequest;

constexpr const char* kMicrosocks = "/usr/bin/microsocks";
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

class HttpAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!servers::executable_exists(servers::kPython3)) GTEST_SKIP() << "python3 is missing";
    host_ = servers::start_https_host();
    ASSERT_NE(host_, nullptr);
    auto rt = zadazi::runtime::AsioRuntime::start();
    ASSERT_TRUE(rt.has_value());
    runtime_ = *rt;
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  // GET /bytes/1000 through the agent with the proxy text in the settings.
  std::expected<orvalis::http::HttpResponse, orvalis::http::HttpError> fetch(const std::string& proxy_text) {
    auto setting = std::make_shared<ProxySetting>();
    setting->set_configured(proxy_text);
    orvalis::http::BlockingHttpOptions options;
    options.pem_roots = {servers::test_pki().ca.cert};
    options.opener = http_stream_opener(setting, [](const char*) { return std::optional<std::string>(); });
    auto http = orvalis::http::BlockingHttpClient::create(runtime_, std::move(options));
    EXPECT_TRUE(http.has_value());
    auto r = runtime_->block_on((*http)->execute(HttpRequest{"GET", host_->url("/bytes/1000"), {}, nullptr, {}}));
    if (!r) return std::unexpected(orvalis::http::HttpError{"the task did not finish"});
    return std::move(*r);
  }

  std::unique_ptr<servers::HttpsHost> host_;
  std::shared_ptr<zadazi::runtime::AsioRuntime> runtime_;
};

TEST_F(HttpAgentTest, DirectWithoutAProxy) {
  auto r = fetch("");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->body.size(), 1000u);
}

TEST_F(HttpAgentTest, ThroughSocks5) {
  if (!servers::executable_exists(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " is missing";
  const uint16_t port = servers::free_loopback_port();
  auto p = servers::ChildProcess::start({kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)});
  ASSERT_TRUE(p && servers::wait_for_port(port));
  auto r = fetch("socks5://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->body.size(), 1000u);
}

TEST_F(HttpAgentTest, ThroughHttpConnectWithCredentials) {
  if (!servers::executable_exists(kTinyproxy)) GTEST_SKIP() << kTinyproxy << " is missing";
  servers::TempDir dir;
  const uint16_t port = servers::free_loopback_port();
  const std::string conf = dir.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                                                           "LogLevel Critical\nBasicAuth alice secret\n");
  auto p = servers::ChildProcess::start({kTinyproxy, "-d", "-c", conf}, dir.path().string() + "/tinyproxy.log");
  ASSERT_TRUE(p && servers::wait_for_port(port));
  const std::string ps = std::to_string(port);
  auto good = fetch("http://alice:secret@127.0.0.1:" + ps);
  ASSERT_TRUE(good.has_value()) << good.error().text;
  EXPECT_EQ(good->body.size(), 1000u);
  auto wrong = fetch("http://alice:nope@127.0.0.1:" + ps);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().text.find("Proxy http://alice:***@127.0.0.1:" + ps + ": "), std::string::npos)
      << wrong.error().text;
  EXPECT_EQ(wrong.error().text.find("nope"), std::string::npos) << "the password leaked into the error";
}

TEST_F(HttpAgentTest, AnUnusableProxyNeverGoesDirect) {
  auto r = fetch("ftp://127.0.0.1:21");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("The proxy in the settings cannot be used"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace velmora::proxy
