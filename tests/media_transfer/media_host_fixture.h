// The test media host on loopback and the real HTTP client in front of it, for the media transfer tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "orvalis/http/blocking_http_client.h"
#include "orvalis/media/media_download.h"
#include "orvalis/media/media_upload.h"
#include "velmora_test/servers/https_host.h"
#include "zadazi/runtime/asio_runtime.h"

namespace orvalis::media::test {

namespace servers = velmora_test::servers;
using zadazi::media::MediaType;
using zadazi::runtime::Task;

inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

inline zadazi::iq::MediaConn conn_of(std::vector<std::string> hosts, std::string auth = "good") {
  zadazi::iq::MediaConn c;
  c.auth = std::move(auth);
  c.ttl = 300;
  for (auto& h : hosts) c.hosts.push_back({std::move(h), {}, {}});
  return c;
}

class MediaTransferTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!servers::executable_exists(servers::kPython3)) GTEST_SKIP() << "python3 is missing";
    host_ = servers::start_https_host();
    ASSERT_NE(host_, nullptr);
    auto rt = zadazi::runtime::AsioRuntime::start();
    ASSERT_TRUE(rt.has_value());
    runtime_ = *rt;
    http::BlockingHttpOptions options;
    options.pem_roots = {servers::test_pki().ca.cert};
    auto c = http::BlockingHttpClient::create(runtime_, std::move(options));
    ASSERT_TRUE(c.has_value());
    http_ = *c;
    media_host_ = "127.0.0.1:" + std::to_string(host_->port);
  }
  void TearDown() override {
    if (runtime_) runtime_->shutdown();
  }

  // Serves `conns` one after another (the last one again), counting fetches and invalidations.
  std::expected<UploadResponse, zadazi::base::DynError> upload(std::vector<std::uint8_t> data, MediaType type,
                                                               std::vector<zadazi::iq::MediaConn> conns) {
    auto served = std::make_shared<std::vector<zadazi::iq::MediaConn>>(std::move(conns));
    auto media_conn = [this, served](bool force) -> Task<std::expected<zadazi::iq::MediaConn, zadazi::base::DynError>> {
      forced_ += force ? 1 : 0;
      const auto i = std::min(fetches_++, served->size() - 1);
      co_return (*served)[i];
    };
    auto invalidate = [this]() -> Task<void> {
      ++invalidations_;
      co_return;
    };
    auto r = runtime_->block_on(
        upload_media(*runtime_, http_, std::move(data), type, {}, 1700000000123, media_conn, invalidate));
    if (!r) return std::unexpected(zadazi::base::make_error("the task did not finish"));
    return std::move(*r);
  }

  Downloadable item_of(const UploadResponse& u, MediaType type) {
    Downloadable d;
    d.direct_path = u.direct_path;
    d.media_key = std::vector<std::uint8_t>(u.media_key.begin(), u.media_key.end());
    d.file_enc_sha256 = std::vector<std::uint8_t>(u.file_enc_sha256.begin(), u.file_enc_sha256.end());
    d.file_sha256 = std::vector<std::uint8_t>(u.file_sha256.begin(), u.file_sha256.end());
    d.file_length = u.file_length;
    d.media_type = type;
    return d;
  }

  std::unique_ptr<servers::HttpsHost> host_;
  std::shared_ptr<zadazi::runtime::AsioRuntime> runtime_;
  std::shared_ptr<http::BlockingHttpClient> http_;
  std::string media_host_;
  std::size_t fetches_ = 0;
  int forced_ = 0;
  int invalidations_ = 0;
  Downloadable item_;
};

}  // namespace orvalis::media::test
