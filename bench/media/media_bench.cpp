// MB/s of an 8 MiB attachment encrypted and posted to the test media host on loopback, and fetched back,
// checked and decrypted while it streams, against bare AES-256-CBC with HMAC-SHA256 over the same bytes
// in the same run. The transfers run partly in the host's process, so the times are wall-clock times.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <random>

#include "../common/ratio_reporter.h"
#include "orvalis/http/blocking_http_client.h"
#include "orvalis/media/media_download.h"
#include "orvalis/media/media_urls.h"
#include "velmora_test/servers/https_host.h"
#include "zadazi/media/media_encryptor.h"
#include "zadazi/runtime/asio_runtime.h"

namespace {

using namespace orvalis;
constexpr std::size_t kSize = 8u << 20;

struct World {
  std::unique_ptr<velmora_test::servers::HttpsHost> host = velmora_test::servers::start_https_host();
  std::shared_ptr<zadazi::runtime::AsioRuntime> runtime = *zadazi::runtime::AsioRuntime::start();
  std::shared_ptr<http::BlockingHttpClient> http;
  std::vector<std::uint8_t> plain;
  zadazi::media::MediaKey key{};
  World() {
    http::BlockingHttpOptions options;
    options.pem_roots = {velmora_test::servers::test_pki().ca.cert};
    http = *http::BlockingHttpClient::create(runtime, std::move(options));
    plain.resize(kSize);
    std::mt19937 rng(1);
    for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
    key.fill(7);
  }
  std::string host_name() const { return "127.0.0.1:" + std::to_string(host->port); }
};

World& world() {
  static World w;
  return w;
}

// The uploaded file, kept for the download runs.
std::optional<media::Downloadable> uploaded;

void EncryptAndUpload(benchmark::State& state) {
  auto& w = world();
  if (!w.host) {
    state.SkipWithError("the test media host did not start");
    return;
  }
  for (auto _ : state) {
    auto enc = zadazi::media::encrypt_media_for_upload(w.plain, zadazi::media::MediaType::Document, w.key,
                                                       zadazi::media::SidecarChoice::No);
    const std::string token = media::media_token(enc->file_enc_sha256);
    http::HttpRequest post;
    post.method = "POST";
    post.url = *media::build_upload_url(w.host_name(), "/mms/document", token, "good", 0, false);
    post.body = std::make_shared<const std::vector<std::uint8_t>>(std::move(enc->data));
    post.max_response_body = 65536;
    auto r = w.http->execute_blocking(post);
    if (!r || r->status_code != 200) {
      state.SkipWithError("the upload failed");
      return;
    }
    media::Downloadable d;
    d.direct_path = "/v/document/" + token;
    d.media_key = std::vector<std::uint8_t>(w.key.begin(), w.key.end());
    d.file_enc_sha256 = std::vector<std::uint8_t>(enc->file_enc_sha256.begin(), enc->file_enc_sha256.end());
    d.file_sha256 = std::vector<std::uint8_t>(enc->file_sha256.begin(), enc->file_sha256.end());
    d.file_length = kSize;
    d.media_type = zadazi::media::MediaType::Document;
    uploaded = d;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

class NullSink final : public media::MediaSink {
 public:
  std::expected<void, zadazi::base::IoError> write(media::ByteView bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
};

void DownloadAndDecrypt(benchmark::State& state) {
  auto& w = world();
  if (!uploaded) {
    state.SkipWithError("nothing was uploaded");
    return;
  }
  auto requests = media::build_download_requests(*uploaded, {w.host_name()});
  for (auto _ : state) {
    NullSink sink;
    auto done = media::download_request_to_sink(*w.http, requests->front(), media::limits_for(*uploaded), sink);
    if (!done) {
      state.SkipWithError("the download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Bare AES-256-CBC and HMAC-SHA256 over the same bytes, with OpenSSL alone.
void RawEncryptAndMac(benchmark::State& state) {
  auto& w = world();
  std::vector<std::uint8_t> out(kSize + 32);
  const std::array<std::uint8_t, 16> iv{};
  for (auto _ : state) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, w.key.data(), iv.data());
    EVP_EncryptUpdate(c, out.data(), &n, w.plain.data(), static_cast<int>(kSize));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    unsigned int len = 0;
    std::array<std::uint8_t, 32> tag{};
    HMAC(EVP_sha256(), w.key.data(), 32, out.data(), static_cast<std::size_t>(n + m), tag.data(), &len);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void RawMacAndDecrypt(benchmark::State& state) {
  auto& w = world();
  std::vector<std::uint8_t> cipher(kSize + 16);
  const std::array<std::uint8_t, 16> iv{};
  {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, w.key.data(), iv.data());
    EVP_EncryptUpdate(c, cipher.data(), &n, w.plain.data(), static_cast<int>(kSize));
    EVP_EncryptFinal_ex(c, cipher.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
  }
  std::vector<std::uint8_t> out(kSize + 32);
  for (auto _ : state) {
    unsigned int len = 0;
    std::array<std::uint8_t, 32> tag{};
    HMAC(EVP_sha256(), w.key.data(), 32, cipher.data(), cipher.size(), tag.data(), &len);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, w.key.data(), iv.data());
    EVP_DecryptUpdate(c, out.data(), &n, cipher.data(), static_cast<int>(cipher.size()));
    EVP_DecryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    benchmark::DoNotOptimize(tag);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(EncryptAndUpload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawEncryptAndMac)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DownloadAndDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawMacAndDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_ratios::RatioReporter reporter(
      {{"EncryptAndUpload", "RawEncryptAndMac"}, {"DownloadAndDecrypt", "RawMacAndDecrypt"}}, true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  world().runtime->shutdown();
  benchmark::Shutdown();
  return 0;
}
