#include "orvalis/media/download_fetch.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include <optional>

namespace orvalis::media {
namespace {

// Answers every request with the status given, or fails it; keeps what it was asked.
class ScriptedHttp final : public http::HttpClient {
 public:
  std::optional<std::uint16_t> status;
  std::vector<http::HttpRequest> asked;
  zadazi::runtime::Task<std::expected<http::HttpResponse, http::HttpError>> execute(
      http::HttpRequest request) override {
    asked.push_back(std::move(request));
    if (!status) co_return std::unexpected(http::HttpError{"connection refused"});
    co_return http::HttpResponse{*status, {1, 2, 3}};
  }
};

TEST(FetchDownloadResponse, ClassifiesTheStatusOfOnePlainGet) {
  using D = MediaDownloadError::Kind;
  struct Case {
    std::optional<std::uint16_t> status;
    std::optional<D> kind;  // none: the response comes back
    std::string text;
  };
  const Case cases[] = {
      {200, std::nullopt, ""},
      {299, std::nullopt, ""},
      {300, D::TransferFailed, "Download failed with status: 300"},
      {400, D::TransferFailed, "Download failed with status: 400"},
      {401, D::Rejected, "Download failed with status: 401"},
      {402, D::TransferFailed, "Download failed with status: 402"},
      {403, D::Rejected, "Download failed with status: 403"},
      {404, D::NotFoundOrExpired, "Download media not found/expired with status: 404"},
      {405, D::TransferFailed, "Download failed with status: 405"},
      {409, D::TransferFailed, "Download failed with status: 409"},
      {410, D::NotFoundOrExpired, "Download media not found/expired with status: 410"},
      {500, D::TransferFailed, "Download failed with status: 500"},
      {std::nullopt, D::TransferFailed, "connection refused"},
  };
  zadazi::runtime::TestRuntime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status ? std::to_string(*c.status) : "no response");
    ScriptedHttp http;
    http.status = c.status;
    auto out = rt.run(fetch_download_response(http, "https://mmg.example/d/f/abc"));
    ASSERT_TRUE(out);
    ASSERT_EQ(http.asked.size(), 1u);
    EXPECT_EQ(http.asked[0].method, "GET");
    EXPECT_EQ(http.asked[0].url, "https://mmg.example/d/f/abc");
    EXPECT_TRUE(http.asked[0].headers.empty());
    EXPECT_EQ(http.asked[0].body, nullptr);
    if (!c.kind) {
      ASSERT_TRUE(*out);
      EXPECT_EQ((*out)->body, (std::vector<std::uint8_t>{1, 2, 3}));
      continue;
    }
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().kind(), *c.kind);
    ASSERT_NE(out->error().error(), nullptr);
    EXPECT_EQ(out->error().error()->message(), c.text);
  }
}

}  // namespace
}  // namespace orvalis::media
