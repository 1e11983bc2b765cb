// A 200 MB attachment encrypted to a file piece by piece, posted from the file and downloaded to a file:
// the peak resident memory of the process stays far below the file's size. Under ASan the quarantine of
// freed blocks would hide that, so the test runs with it off (the ENVIRONMENT of its CMake entry).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "media_host_fixture.h"

namespace orvalis::media {
namespace {

using namespace test;

// Resident memory measures the download only when ASan does not keep freed blocks.
bool resident_memory_is_meaningful() {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  return options != nullptr && std::string_view(options).find("quarantine_size_mb=0") != std::string_view::npos;
#else
  return true;
#endif
}

class FileReader final : public http::ByteReader {
 public:
  explicit FileReader(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileReader() override { ::close(fd_); }
  std::expected<std::size_t, http::HttpError> read(std::span<std::uint8_t> out) override {
    const auto n = ::read(fd_, out.data(), out.size());
    if (n < 0) return std::unexpected(http::HttpError{"read failed"});
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

TEST_F(MediaTransferTest, A200MegabyteFileStreamsThroughBoundedMemory) {
  constexpr std::size_t kSize = 200u * 1024 * 1024;
  servers::TempDir dir;
  const auto encrypted_path = dir.path() / "upload.enc";
  // Encrypted to a file piece by piece, so neither the plaintext nor the ciphertext is ever whole in memory.
  auto enc = zadazi::media::MediaEncryptor::with_random_key(MediaType::Video, true);
  ASSERT_TRUE(enc.has_value());
  {
    std::ofstream out(encrypted_path, std::ios::binary);
    std::vector<std::uint8_t> piece(1 << 20);
    std::vector<std::uint8_t> cipher;
    std::mt19937 rng(5);
    for (std::size_t at = 0; at < kSize; at += piece.size()) {
      for (auto& b : piece) b = static_cast<std::uint8_t>(rng());
      enc->update(piece, cipher);
      out.write(reinterpret_cast<const char*>(cipher.data()), static_cast<std::streamsize>(cipher.size()));
      cipher.clear();
    }
    auto result = std::move(*enc).finish(cipher);
    out.write(reinterpret_cast<const char*>(cipher.data()), static_cast<std::streamsize>(cipher.size()));
    Downloadable item;
    item.media_key = std::vector<std::uint8_t>(result.media_key.begin(), result.media_key.end());
    item.file_enc_sha256 = std::vector<std::uint8_t>(result.file_enc_sha256.begin(), result.file_enc_sha256.end());
    item.file_sha256 = std::vector<std::uint8_t>(result.file_sha256.begin(), result.file_sha256.end());
    item.file_length = kSize;
    item.media_type = MediaType::Video;
    item_ = item;
  }
  const std::string token = media_token(*item_.file_enc_sha256);
  const auto before = peak_rss_kib();
  FileReader reader(encrypted_path);
  auto url = build_upload_url(media_host_, "/mms/video", token, "good", 0, false);
  http::HttpRequest post{"POST", *url, {}, nullptr};
  post.max_response_body = kUploadAnswerLimit;
  auto posted = http_->execute_streaming_upload(post, reader, std::filesystem::file_size(encrypted_path));
  ASSERT_TRUE(posted.has_value()) << posted.error().text;
  ASSERT_EQ(posted->status_code, 200);
  std::filesystem::remove(encrypted_path);

  item_.direct_path = "/v/video/" + token;
  const auto file = dir.path() / "video.bin";
  auto done = download_to_file(*http_, *build_download_requests(item_, {media_host_}), limits_for(item_), file);
  ASSERT_TRUE(done.has_value()) << done.error().debug_string();
  EXPECT_EQ(std::filesystem::file_size(file), kSize);
  const auto after = peak_rss_kib();
  std::printf("peak resident memory: %llu KiB before the upload, %llu KiB after the download of %zu MiB\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(after), kSize >> 20);
  // Far below the file's size: the body passes through fixed buffers.
  if (resident_memory_is_meaningful()) {
    EXPECT_LT(after - before, 32u * 1024);
  }
}

}  // namespace
}  // namespace orvalis::media
