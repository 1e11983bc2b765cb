// Uploading media to the hosts of the media connection, one host after another: a probe first for large
// uploads (a host that already holds part of the file resumes from there, one that holds all of it ends the
// upload), the post, the host's JSON answer (read to at most 64 KiB), and one refresh of the media
// connection when a host rejects its credentials. The host is checked and the token and auth are
// percent-encoded before they go into a URL.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/http/http_client.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/iq/media_conn.h"
#include "zadazi/media/media_encryptor.h"

namespace orvalis::media {

inline constexpr std::uint64_t kResumeThreshold = 5242880;
inline constexpr std::uint64_t kUploadAnswerLimit = 65536;

struct UploadResponse {
  std::string url;
  std::string direct_path;
  zadazi::media::MediaKey media_key{};
  zadazi::crypto::Digest32 file_sha256{};
  zadazi::crypto::Digest32 file_enc_sha256{};
  std::uint64_t file_length = 0;
  std::int64_t media_key_timestamp = 0;
  std::optional<std::vector<std::uint8_t>> sidecar;
};

using HttpResult = std::expected<http::HttpResponse, http::HttpError>;

struct UploadOperations {
  // The media connection; `force` fetches a fresh one.
  std::function<zadazi::runtime::Task<std::expected<zadazi::iq::MediaConn, zadazi::base::DynError>>(bool force)>
      media_conn;
  std::function<zadazi::runtime::Task<void>()> invalidate_media_conn;
  std::function<zadazi::runtime::Task<HttpResult>(http::HttpRequest)> execute;
  // Posts the request with the bytes to upload from `offset`, `length` of them.
  std::function<zadazi::runtime::Task<HttpResult>(http::HttpRequest, std::uint64_t offset, std::uint64_t length)>
      upload;
};

struct UploadInput {
  zadazi::media::MediaEncryptionResult encryption;  // without the ciphertext
  std::uint64_t upload_length = 0;                  // bytes of ciphertext and MAC
  std::int64_t media_key_timestamp = 0;
  zadazi::media::MediaType media_type = zadazi::media::MediaType::Image;
  std::string origin = "https://web.whatsapp.com";
};

[[nodiscard]] zadazi::runtime::Task<std::expected<UploadResponse, zadazi::base::DynError>> upload_to_media_hosts(
    UploadInput input, UploadOperations operations);

struct UploadOptions {
  std::optional<zadazi::media::MediaKey> media_key;
  std::optional<bool> sidecar;  // none: the kind decides
};

// Encrypts `data` on the blocking pool, keeps the ciphertext once as a shared buffer and posts slices of
// it through `http`. `media_conn` and `invalidate` reach the client's media connection.
[[nodiscard]] zadazi::runtime::Task<std::expected<UploadResponse, zadazi::base::DynError>> upload_media(
    zadazi::runtime::Runtime& runtime, std::shared_ptr<http::HttpClient> http, std::vector<std::uint8_t> data,
    zadazi::media::MediaType type, UploadOptions options, std::int64_t now_ms,
    decltype(UploadOperations::media_conn) media_conn, decltype(UploadOperations::invalidate_media_conn) invalidate);

}  // namespace orvalis::media
