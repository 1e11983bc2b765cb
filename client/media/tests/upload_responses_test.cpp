#include "orvalis/media/upload_responses.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalis::media {
namespace {

// The whole message of a refusal, or "" for a body that reads.
template <class T>
std::string refusal(const zadazi::json::Result<T>& got) {
  return got ? std::string() : got.error().message();
}

// Each row reads to its value, or is refused with a message that contains its expectation.
template <class Rows, class Read>
void check_rows(const Rows& rows, Read read) {
  for (const auto& row : rows) {
    auto got = read(row.body);
    ASSERT_EQ(got.has_value(), row.value.has_value()) << row.body << ": " << refusal(got);
    if (got) {
      EXPECT_EQ(*got, *row.value);
    } else {
      EXPECT_NE(refusal(got).find(row.expectation), std::string::npos) << refusal(got);
    }
  }
}

TEST(UploadResponses, AFinishedUploadNeedsBothTexts) {
  struct Row {
    std::string body;
    std::optional<RawUploadResponse> value;
    std::string expectation;  // a part of the refusal's message
  };
  const Row rows[] = {
      {R"({"url":"https://mmg/u","direct_path":"/v/t62/x","handle":"h"})", RawUploadResponse{"https://mmg/u", "/v/t62/x"},
       ""},
      {R"(["https://mmg/u","/v/t62/x"])", RawUploadResponse{"https://mmg/u", "/v/t62/x"}, ""},
      {R"({"url":"https://mmg/u"})", std::nullopt, "missing field `direct_path`"},
      {R"({"url":"https://mmg/u","direct_path":null})", std::nullopt, "expected a string"},
      {R"(["https://mmg/u"])", std::nullopt, "invalid length 1, expected struct RawUploadResponse with 2 elements"},
      {R"(["u","p","x"])", std::nullopt, "expected struct RawUploadResponse with 2 elements"},
      {R"("https://mmg/u")", std::nullopt, "invalid type: string, expected struct RawUploadResponse"},
      {R"({"url":"u","direct_path":"p"} {})", std::nullopt, "data after the value"},
      {R"({"url":"u","url":"v","direct_path":"p"})", std::nullopt, "duplicate key"},
  };
  check_rows(rows, read_raw_upload_response);
}

TEST(UploadResponses, AResumeAnswerHasThreeOptionalTexts) {
  struct Row {
    std::string body;
    std::optional<UploadProgressResponse> value;
    std::string expectation;
  };
  const Row rows[] = {
      {R"({})", UploadProgressResponse{}, ""},
      {R"({"resume":"complete","url":"u","direct_path":"p"})", UploadProgressResponse{"complete", "p", "u"}, ""},
      {R"({"resume":"4096","other":[1,2]})", UploadProgressResponse{"4096", std::nullopt, std::nullopt}, ""},
      {R"({"resume":null})", UploadProgressResponse{}, ""},
      {R"(["complete","p","u"])", UploadProgressResponse{"complete", "p", "u"}, ""},
      {R"({"resume":4096})", std::nullopt, "expected a string"},
      {R"(7)", std::nullopt, "invalid type: number, expected struct UploadProgressResponse"},
      {R"(["a","b","c","d"])", std::nullopt, "expected struct UploadProgressResponse with 3 elements"},
  };
  check_rows(rows, read_upload_progress_response);
}

}  // namespace
}  // namespace orvalis::media
