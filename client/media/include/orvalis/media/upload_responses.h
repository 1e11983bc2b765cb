// The upload server's JSON answers: the body of a finished upload (url and direct path, both required) and
// the answer to a resume probe (three optional texts). Read strictly; a body of any other shape is the
// reader's typed error, naming the record it expected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zadazi/json/reader.h"

namespace orvalis::media {

struct RawUploadResponse {
  std::string url;
  std::string direct_path;
  friend bool operator==(const RawUploadResponse&, const RawUploadResponse&) = default;
};

struct UploadProgressResponse {
  std::optional<std::string> resume;
  std::optional<std::string> direct_path;
  std::optional<std::string> url;
  friend bool operator==(const UploadProgressResponse&, const UploadProgressResponse&) = default;
};

[[nodiscard]] zadazi::json::Result<RawUploadResponse> read_raw_upload_response(std::string_view body);
[[nodiscard]] zadazi::json::Result<UploadProgressResponse> read_upload_progress_response(std::string_view body);

}  // namespace orvalis::media
