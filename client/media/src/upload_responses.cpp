#include "orvalis/media/upload_responses.h"

#include "zadazi/store/cache_record.h"

namespace orvalis::media {
namespace {

namespace json = zadazi::json;
using zadazi::store::RecordField;

auto text_into(std::string& out) {
  return [&out](json::Reader& in) -> json::Result<void> {
    auto v = zadazi::store::read_string(in);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
}

auto optional_text_into(std::optional<std::string>& out) {
  return [&out](json::Reader& in) -> json::Result<void> {
    auto v = zadazi::store::read_optional_string(in);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
}

}  // namespace

json::Result<RawUploadResponse> read_raw_upload_response(std::string_view body) {
  RawUploadResponse out;
  const RecordField fields[] = {{"url", true, text_into(out.url)}, {"direct_path", true, text_into(out.direct_path)}};
  auto ok = zadazi::store::read_whole(
      body, [&fields](json::Reader& in) { return zadazi::store::read_record(in, "struct RawUploadResponse", 2, fields); });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

json::Result<UploadProgressResponse> read_upload_progress_response(std::string_view body) {
  UploadProgressResponse out;
  const RecordField fields[] = {{"resume", false, optional_text_into(out.resume)},
                                {"direct_path", false, optional_text_into(out.direct_path)},
                                {"url", false, optional_text_into(out.url)}};
  auto ok = zadazi::store::read_whole(body, [&fields](json::Reader& in) {
    return zadazi::store::read_record(in, "struct UploadProgressResponse", 0, fields);
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace orvalis::media
