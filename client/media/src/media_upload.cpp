#include "orvalis/media/media_upload.h"

#include <fmt/format.h>

#include <charconv>

#include "orvalis/media/media_errors.h"
#include "orvalis/media/media_urls.h"
#include "orvalis/media/upload_responses.h"
#include "platform/log/log.h"
#include "zadazi/runtime/blocking.h"

namespace orvalis::media {

namespace base = zadazi::base;
using zadazi::runtime::Task;

namespace {

std::string_view text_of(const std::vector<std::uint8_t>& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

base::DynError upload_status_error(const http::HttpResponse& response) {
  const auto body = text_of(response.body);
  std::string message =
      valid_utf8(body)
          ? fmt::format("Upload failed {} body={}", response.status_code, body)
          : fmt::format("Upload failed {} and failed to read response body: invalid utf-8", response.status_code);
  return base::context(std::move(message))(HttpStatusError{response.status_code});
}

// A resume offset, "complete" with both locations, or nothing usable.
struct Progress {
  std::optional<std::uint64_t> offset;
  std::optional<RawUploadResponse> complete;
};
Progress parse_upload_progress(const HttpResult& answer, std::uint64_t length) {
  if (!answer || answer->status_code >= 400) return {};
  auto parsed = read_upload_progress_response(text_of(answer->body));
  if (!parsed || !parsed->resume) return {};
  if (*parsed->resume == "complete") {
    if (parsed->url && parsed->direct_path)
      return {std::nullopt, RawUploadResponse{*parsed->url, *parsed->direct_path}};
    return {};
  }
  std::string_view digits = *parsed->resume;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return {};
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value >= length) return {};
  return {value, std::nullopt};
}

http::HttpRequest upload_request(std::string url, const std::string& origin, bool probe) {
  http::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  if (!probe) r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.headers.emplace_back("Origin", origin);
  r.max_response_body = kUploadAnswerLimit;
  return r;
}

UploadResponse response_of(const UploadInput& input, RawUploadResponse raw) {
  UploadResponse out;
  out.url = std::move(raw.url);
  out.direct_path = std::move(raw.direct_path);
  out.media_key = input.encryption.media_key;
  out.file_sha256 = input.encryption.file_sha256;
  out.file_enc_sha256 = input.encryption.file_enc_sha256;
  out.file_length = input.encryption.file_length;
  out.media_key_timestamp = input.media_key_timestamp;
  out.sidecar = input.encryption.sidecar;
  return out;
}

}  // namespace

Task<std::expected<UploadResponse, base::DynError>> upload_to_media_hosts(UploadInput input, UploadOperations ops) {
  const std::string token = media_token(input.encryption.file_enc_sha256);
  const std::string_view path = zadazi::media::upload_path(input.media_type);
  const std::uint64_t length = input.upload_length;
  bool force = false;
  std::optional<base::DynError> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = co_await ops.media_conn(force);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    if (conn->hosts.empty()) co_return std::unexpected(base::make_error("No media hosts"));
    bool retry = false;
    for (const auto& host : conn->hosts) {
      std::uint64_t offset = 0;
      if (length >= kResumeThreshold) {
        auto probe_url = build_upload_url(host.hostname, path, token, conn->auth, 0, true);
        if (probe_url) {
          auto answer = co_await ops.execute(upload_request(std::move(*probe_url), input.origin, true));
          auto progress = parse_upload_progress(answer, length);
          if (progress.complete) co_return response_of(input, std::move(*progress.complete));
          if (progress.offset) {
            offset = *progress.offset;
            platform::log::info("orvalis::upload", "Resuming upload from byte {}/{}", offset, length);
          }
        }
      }
      auto url = build_upload_url(host.hostname, path, token, conn->auth, offset, false);
      if (!url) {
        // A host the connection named that is no host: skipped like one that failed.
        last.emplace(base::DynError(url.error()));
        continue;
      }
      auto answer = co_await ops.upload(upload_request(std::move(*url), input.origin, false), offset, length - offset);
      if (!answer) {
        last.emplace(base::make_error(std::string(answer.error().text)));
        continue;
      }
      if (answer->status_code < 400) {
        auto raw = read_raw_upload_response(text_of(answer->body));
        if (!raw) co_return std::unexpected(base::DynError(std::move(raw.error())));
        co_return response_of(input, std::move(*raw));
      }
      auto failure = upload_status_error(*answer);
      if (answer->status_code == 401 || answer->status_code == 403) {
        if (attempt == 1) co_return std::unexpected(std::move(failure));
        co_await ops.invalidate_media_conn();
        force = true;
        retry = true;
        break;
      }
      last.emplace(std::move(failure));
    }
    if (!retry) break;
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return std::unexpected(base::make_error("Failed to upload to all available media hosts"));
}

Task<std::expected<UploadResponse, base::DynError>> upload_media(
    zadazi::runtime::Runtime& runtime, std::shared_ptr<http::HttpClient> http, std::vector<std::uint8_t> data,
    zadazi::media::MediaType type, UploadOptions options, std::int64_t now_ms,
    decltype(UploadOperations::media_conn) media_conn, decltype(UploadOperations::invalidate_media_conn) invalidate) {
  using zadazi::media::SidecarChoice;
  const SidecarChoice choice =
      options.sidecar ? (*options.sidecar ? SidecarChoice::Yes : SidecarChoice::No) : SidecarChoice::ByType;
  const std::uint64_t plaintext_length = data.size();
  // Named, not a temporary inside the co_await: g++ 12 destroys such a lambda's captures twice.
  auto job = [data = std::move(data), type, key = options.media_key, choice]() {
    return zadazi::media::encrypt_media_for_upload(data, type, key, choice);
  };
  auto encrypted = co_await zadazi::runtime::run_blocking(runtime, std::move(job));
  if (!encrypted)
    co_return std::unexpected(base::make_error("blocking task failed to complete (closure panic or runtime shutdown)"));
  if (!*encrypted) co_return std::unexpected(base::make_error(std::move(encrypted->error())));
  auto& media = **encrypted;
  UploadInput input;
  input.encryption = {std::move(media.sidecar), media.media_key, media.file_sha256, media.file_enc_sha256,
                      plaintext_length};
  input.upload_length = media.data.size();
  input.media_key_timestamp = now_ms / 1000;
  input.media_type = type;
  auto cipher = std::make_shared<const std::vector<std::uint8_t>>(std::move(media.data));

  UploadOperations ops;
  ops.media_conn = std::move(media_conn);
  ops.invalidate_media_conn = std::move(invalidate);
  ops.execute = [http](http::HttpRequest r) { return http->execute(std::move(r)); };
  ops.upload = [http, cipher](http::HttpRequest r, std::uint64_t offset, std::uint64_t n) {
    r.body = offset == 0 ? cipher
                         : std::make_shared<const std::vector<std::uint8_t>>(
                               cipher->begin() + static_cast<std::ptrdiff_t>(offset),
                               cipher->begin() + static_cast<std::ptrdiff_t>(offset + n));
    return http->execute(std::move(r));
  };
  co_return co_await upload_to_media_hosts(std::move(input), std::move(ops));
}

}  // namespace orvalis::media
