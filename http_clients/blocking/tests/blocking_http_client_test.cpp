// The blocking HTTP client against a real HTTPS host on loopback (Python's http.server behind TLS with the
// test PKI): bodies and their bounds, methods, streaming both ways, redirects hop by hop, trust and time
// limits.
#include "orvalis/http/blocking_http_client.h"

#include <gtest/gtest.h>

#include <cstring>

#include "velmora_test/servers/https_host.h"
#include "zadazi/runtime/asio_runtime.h"

namespace orvalis::http {
namespace {

namespace servers = velmora_test::servers;

class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, HttpError> read(std::span<std::uint8_t> out) override {
    const auto n = std::min(out.size(), bytes_.size() - at_);
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

BlockingHttpOptions with_body_limit(std::uint64_t limit) {
  BlockingHttpOptions o;
  o.max_response_body = limit;
  return o;
}

class BlockingHttpClientTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!servers::executable_exists(servers::kPython3)) GTEST_SKIP() << "python3 is missing";
    host_ = servers::start_https_host();
    ASSERT_NE(host_, nullptr) << "the HTTPS host did not start";
    auto rt = zadazi::runtime::AsioRuntime::start();
    ASSERT_TRUE(rt.has_value());
    runtime_ = *rt;
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  std::shared_ptr<BlockingHttpClient> client(BlockingHttpOptions options = {}) {
    options.pem_roots = {servers::test_pki().ca.cert};
    auto c = BlockingHttpClient::create(runtime_, std::move(options));
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  std::expected<HttpResponse, HttpError> run(HttpClient& http, HttpRequest request) {
    auto out = runtime_->block_on(http.execute(std::move(request)));
    if (!out) return std::unexpected(HttpError{"the task did not finish"});
    return std::move(*out);
  }

  HttpRequest get(const std::string& path) { return HttpRequest{"GET", host_->url(path), {}, nullptr, {}}; }

  std::unique_ptr<servers::HttpsHost> host_;
  std::shared_ptr<zadazi::runtime::AsioRuntime> runtime_;
};

TEST_F(BlockingHttpClientTest, BodiesAndTheirBounds) {
  struct Case {
    std::string path;
    std::uint64_t client_limit;
    std::optional<std::uint64_t> request_limit;
    bool ok;
    std::uint16_t status;
    std::size_t body;
  };
  const Case cases[] = {
      {"/bytes/300000", kDefaultMaxResponseBody, {}, true, 200, 300000},
      {"/bytes/0", kDefaultMaxResponseBody, {}, true, 200, 0},
      {"/status/404/12", kDefaultMaxResponseBody, {}, true, 404, 12},
      {"/status/500/100000", kDefaultMaxResponseBody, {}, true, 500, 65536},
      {"/bytes/2000", 1000, {}, false, 0, 0},
      {"/bytes/1000", 1000, {}, true, 200, 1000},
      {"/status/404/100000", 1000, {}, true, 404, 1000},
      // A JSON answer of an upload is held to its own bound.
      {"/bytes/70000", kDefaultMaxResponseBody, 65536, false, 0, 0},
      {"/truncated/100000", kDefaultMaxResponseBody, {}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.client_limit));
    auto http = client(with_body_limit(c.client_limit));
    auto request = get(c.path);
    request.max_response_body = c.request_limit;
    auto r = run(*http, request);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text);
    if (!r) continue;
    EXPECT_EQ(r->status_code, c.status);
    ASSERT_EQ(r->body.size(), c.body);
    if (c.status == 200) {
      EXPECT_EQ(r->body, pattern(c.body));
    }
  }
}

TEST_F(BlockingHttpClientTest, MethodsAreComparedExactly) {
  auto http = client();
  auto request = get("/bytes/1");
  request.method = "get";
  auto r = run(*http, request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Unsupported HTTP method: get");
  request.method = "PUT";
  EXPECT_EQ(http->execute_streaming(request).error().text, "Streaming only supports GET, got: PUT");
  SpanReader reader({});
  EXPECT_EQ(http->execute_streaming_upload(get("/echo"), reader, 0).error().text,
            "Upload streaming only supports POST, got: GET");
}

TEST_F(BlockingHttpClientTest, PostSendsItsBodyOrAnEmptyOne) {
  auto http = client();
  HttpRequest post{"POST", host_->url("/echo"), {}, nullptr, {}};
  auto empty = run(*http, post);
  ASSERT_TRUE(empty.has_value()) << empty.error().text;
  EXPECT_EQ(empty->status_code, 200);
  EXPECT_TRUE(empty->body.empty());
  post.body = std::make_shared<const std::vector<std::uint8_t>>(pattern(200000));
  auto echoed = run(*http, post);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().text;
  EXPECT_EQ(echoed->body, pattern(200000));
}

TEST_F(BlockingHttpClientTest, StreamingUploadSendsTheReaderWithOneContentLength) {
  auto http = client();
  HttpRequest post{"POST",
                   host_->url("/echo"),
                   {{"Content-Length", "3"}, {"Content-Type", "application/octet-stream"}},
                   std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'n', 'o'}),
                   {}};
  SpanReader reader(pattern(150000));
  auto r = http->execute_streaming_upload(post, reader, 150000);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->body, pattern(150000));
  // A reader shorter than its announced length is a failure, not a short upload.
  SpanReader short_reader(pattern(10));
  EXPECT_FALSE(http->execute_streaming_upload(post, short_reader, 11).has_value());
}

TEST_F(BlockingHttpClientTest, StreamingDownloadReadsThroughAndNoticesATruncation) {
  auto http = client();
  auto whole = http->execute_streaming(get("/bytes/1000000"));
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  EXPECT_EQ(whole->status_code, 200);
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> chunk(7000);
  for (;;) {
    auto n = whole->body->read(chunk);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    if (*n == 0) break;
    got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, pattern(1000000));

  auto cut = http->execute_streaming(get("/truncated/100000"));
  ASSERT_TRUE(cut.has_value());
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    auto n = cut->body->read(chunk);
    if (!n) {
      failed = true;
    } else if (*n == 0) {
      break;
    }
  }
  EXPECT_TRUE(failed) << "a body cut short read as complete";

  auto bounded = client(with_body_limit(5000))->execute_streaming(get("/bytes/6000"));
  ASSERT_TRUE(bounded.has_value());
  std::size_t total = 0;
  std::optional<HttpError> error;
  while (!error) {
    auto n = bounded->body->read(chunk);
    if (!n) {
      error = n.error();
    } else if (*n == 0) {
      break;
    } else {
      total += *n;
    }
  }
  EXPECT_TRUE(error.has_value());
  EXPECT_LE(total, 5000u);
}

TEST_F(BlockingHttpClientTest, RedirectsAreCheckedHopByHop) {
  const std::string same = host_->url("/bytes/10");
  const std::string other = "https://localhost:" + std::to_string(host_->port) + "/bytes/10";
  const std::string plain = "http://127.0.0.1:" + std::to_string(host_->port) + "/bytes/10";
  struct Case {
    std::string to;
    bool allow_localhost;
    bool ok;
  };
  const Case cases[] = {
      {same, false, true}, {"/bytes/10", false, true}, {other, false, false}, {other, true, true}, {plain, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    BlockingHttpOptions options;
    if (c.allow_localhost) options.redirect_policy = redirect_within_domains({"localhost"});
    auto http = client(std::move(options));
    auto r = run(*http, get("/redirect?to=" + c.to));
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text);
    if (r) {
      EXPECT_EQ(r->body, pattern(10));
    }
  }
  // A loop ends at the hop limit.
  BlockingHttpOptions one_hop;
  one_hop.max_redirects = 1;
  auto http = client(std::move(one_hop));
  auto r = run(*http, get("/redirect?to=" + host_->url("/redirect?to=/bytes/1")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "too many redirects");
}

TEST_F(BlockingHttpClientTest, TheSystemStoreDoesNotTrustTheTestAuthority) {
  auto http = BlockingHttpClient::create(runtime_, {});
  ASSERT_TRUE(http.has_value()) << http.error().text;
  auto r = run(**http, get("/bytes/1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("TLS handshake failed"), std::string::npos) << r.error().text;
}

TEST_F(BlockingHttpClientTest, AStalledBodyEndsAtTheTimeLimit) {
  BlockingHttpOptions quick;
  quick.io_timeout = std::chrono::milliseconds(300);
  auto http = client(std::move(quick));
  auto r = run(*http, get("/stall"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("reading the response body failed"), std::string::npos) << r.error().text;
}

TEST_F(BlockingHttpClientTest, NothingListening) {
  auto http = client();
  auto r = run(
      *http,
      HttpRequest{"GET", "https://127.0.0.1:" + std::to_string(servers::free_loopback_port()) + "/", {}, nullptr, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("connecting failed"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace orvalis::http
