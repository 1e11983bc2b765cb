// Upload and download through the real HTTP client against the test media host on loopback (Python's
// http.server behind TLS): round trips of several kinds, host fail-over and the refresh after a 401, the
// host's faults (tampered, truncated and oversized bodies, refusals, a redirect off the media domain) with
// nothing left on disk, and the resume rules.
#include "media_host_fixture.h"
#include "orvalis/media/media_fetch.h"
#include "zadazi/binary/node.h"

namespace orvalis::media {
namespace {

using namespace test;

TEST_F(MediaTransferTest, RoundTripsOfEveryPath) {
  servers::TempDir dir;
  MediaBufferBudget budget(1 << 20);
  struct Case {
    MediaType type;
    std::size_t size;
  };
  for (const auto c : {Case{MediaType::Image, 0}, Case{MediaType::Video, 200000}, Case{MediaType::Ptt, 70000},
                       Case{MediaType::Document, 123457}, Case{MediaType::History, 5000}}) {
    SCOPED_TRACE(std::string(zadazi::iq::debug_name(c.type)));
    const auto plain = random_bytes(c.size, static_cast<unsigned>(c.size));
    auto up = upload(plain, c.type, {conn_of({media_host_})});
    ASSERT_TRUE(up.has_value()) << up.error().alternate();
    EXPECT_EQ(up->file_length, c.size);
    EXPECT_EQ(up->media_key_timestamp, 1700000000);
    EXPECT_EQ(up->sidecar.has_value(), zadazi::media::sidecar_by_default(c.type));
    EXPECT_EQ(up->direct_path, std::string("/v/") + std::string(zadazi::media::upload_path(c.type)).substr(5) + "/" +
                                   media_token(up->file_enc_sha256));

    const auto item = item_of(*up, c.type);
    auto requests = build_download_requests(item, {media_host_});
    ASSERT_TRUE(requests.has_value());
    const auto file = dir.path() / "media.bin";
    auto done = download_to_file(*http_, *requests, limits_for(item), file);
    ASSERT_TRUE(done.has_value()) << done.error().debug_string();
    EXPECT_EQ(read_file(file), plain);
    auto held = download_to_memory(*http_, *requests, limits_for(item), budget);
    ASSERT_TRUE(held.has_value()) << held.error().debug_string();
    EXPECT_EQ(held->bytes, plain);
    EXPECT_EQ(budget.used(), held->reservation.bytes());
    std::filesystem::remove(file);
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(MediaTransferTest, HostsFailOverAndA401RefreshesTheConnectionOnce) {
  const std::string dead = "127.0.0.1:" + std::to_string(servers::free_loopback_port());
  auto up = upload(random_bytes(1000, 1), MediaType::Image, {conn_of({"not a host", dead, media_host_})});
  ASSERT_TRUE(up.has_value()) << up.error().alternate();
  EXPECT_EQ(invalidations_, 0);

  fetches_ = 0;
  auto refreshed =
      upload(random_bytes(1000, 2), MediaType::Image, {conn_of({media_host_}, "bad"), conn_of({media_host_}, "good")});
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().alternate();
  EXPECT_EQ(invalidations_, 1);
  EXPECT_EQ(forced_, 1);

  auto rejected = upload(random_bytes(1000, 3), MediaType::Image, {conn_of({media_host_}, "bad")});
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message(), "Upload failed 401 body=bad auth");
  ASSERT_NE(zadazi::base::find_in_chain<HttpStatusError>(rejected.error()), nullptr);

  auto none = upload(random_bytes(10, 4), MediaType::Image, {conn_of({})});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "No media hosts");
  auto unreachable = upload(random_bytes(10, 5), MediaType::Image, {conn_of({dead})});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_NE(unreachable.error().message().find("connecting failed"), std::string::npos);
}

TEST_F(MediaTransferTest, AFaultyHostLeavesNothingOnDisk) {
  const auto plain = random_bytes(300000, 11);
  auto up = upload(plain, MediaType::Document, {conn_of({media_host_})});
  ASSERT_TRUE(up.has_value()) << up.error().alternate();
  const auto item = item_of(*up, MediaType::Document);
  struct Case {
    std::string fault;
    MediaDownloadError::Kind kind;
  };
  const Case cases[] = {
      {"flip", MediaDownloadError::Kind::TransferFailed},     {"truncate", MediaDownloadError::Kind::TransferFailed},
      {"oversize", MediaDownloadError::Kind::ResourcePolicy}, {"401", MediaDownloadError::Kind::Rejected},
      {"404", MediaDownloadError::Kind::NotFoundOrExpired},   {"410", MediaDownloadError::Kind::NotFoundOrExpired},
      {"500", MediaDownloadError::Kind::TransferFailed},      {"offsite", MediaDownloadError::Kind::TransferFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    servers::TempDir dir;
    auto faulty = item;
    faulty.direct_path = up->direct_path + "?fault=" + c.fault;
    auto requests = build_download_requests(faulty, {media_host_});
    ASSERT_TRUE(requests.has_value());
    const auto file = dir.path() / "media.bin";
    auto done = download_to_file(*http_, *requests, limits_for(faulty), file);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), c.kind) << done.error().debug_string();
    EXPECT_EQ(entries(dir.path()), 0u) << "a partial file was left";
  }
  // A wrong expected hash is refused too, after a body that decrypts.
  auto wrong = item;
  (*wrong.file_sha256)[0] ^= 1;
  servers::TempDir dir;
  auto done = download_to_file(*http_, *build_download_requests(wrong, {media_host_}), limits_for(wrong),
                               dir.path() / "media.bin");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(entries(dir.path()), 0u);
  // Without a known length the memory path refuses to start.
  MediaBufferBudget budget;
  auto unbounded = item;
  unbounded.file_length.reset();
  auto refused =
      download_to_memory(*http_, *build_download_requests(unbounded, {media_host_}), limits_for(unbounded), budget);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().buffer_error(), nullptr);
  EXPECT_EQ(refused.error().buffer_error()->kind, MediaBufferError::Kind::StreamingRequired);
  MediaBufferBudget small(1000);
  auto over = download_to_memory(*http_, *build_download_requests(item, {media_host_}), limits_for(item), small);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().buffer_error()->kind, MediaBufferError::Kind::MemoryBudgetExceeded);
}

// The resume rules, with the host's answers given directly.
TEST_F(MediaTransferTest, ResumeProbeAnswers) {
  struct Case {
    std::uint64_t length;
    std::string answer;
    std::optional<std::uint64_t> offset;  // none: no body sent
    bool probed;
  };
  const Case cases[] = {
      {5242879, "", 0, false},
      {6000000, R"({"resume":"1000"})", 1000, true},
      {6000000, R"({"resume":"+1000"})", 1000, true},
      {6000000, R"({"resume":"0"})", 0, true},
      {6000000, R"({"resume":"6000000"})", 0, true},
      {6000000, R"({"resume":"-5"})", 0, true},
      {6000000, R"({"resume":"complete","url":"u","direct_path":"/d"})", std::nullopt, true},
      {6000000, R"({"resume":"complete","url":"u"})", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    bool probed = false;
    std::optional<std::uint64_t> sent;
    std::string sent_url;
    UploadOperations ops;
    ops.media_conn = [](bool) -> Task<std::expected<zadazi::iq::MediaConn, zadazi::base::DynError>> {
      co_return conn_of({"h.example"}, "a");
    };
    ops.invalidate_media_conn = []() -> Task<void> { co_return; };
    ops.execute = [&](http::HttpRequest r) -> Task<HttpResult> {
      probed = r.url.ends_with("&resume=1");
      co_return http::HttpResponse{200, std::vector<std::uint8_t>(c.answer.begin(), c.answer.end())};
    };
    ops.upload = [&](http::HttpRequest r, std::uint64_t offset, std::uint64_t n) -> Task<HttpResult> {
      sent = offset;
      sent_url = r.url;
      EXPECT_EQ(offset + n, c.length);
      EXPECT_EQ(r.max_response_body, kUploadAnswerLimit);
      const std::string ok = R"({"url":"https://h.example/x","direct_path":"/x"})";
      co_return http::HttpResponse{200, std::vector<std::uint8_t>(ok.begin(), ok.end())};
    };
    UploadInput input;
    input.upload_length = c.length;
    auto r = runtime_->block_on(upload_to_media_hosts(input, ops));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << (*r).error().message();
    EXPECT_EQ(probed, c.probed);
    EXPECT_EQ(sent, c.offset);
    if (c.offset && *c.offset > 0) {
      EXPECT_TRUE(sent_url.ends_with("&file_offset=" + std::to_string(*c.offset)));
    }
    if (!c.offset) {
      EXPECT_EQ((*r)->direct_path, "/d");
    }
  }
}

// The client's road: the media connection from a w:m answer, shared by the upload and the downloads, and
// one forced refresh after the host refuses the credentials.
TEST_F(MediaTransferTest, DownloadsThroughTheMediaConnection) {
  int queries = 0;
  const std::string host = media_host_;
  MediaConnCache cache(
      [&queries, host](zadazi::iq::InfoQuery) -> Task<std::expected<zadazi::binary::Node, client::IqError>> {
        ++queries;
        using zadazi::binary::NodeBuilder;
        co_return NodeBuilder("iq")
            .children({NodeBuilder("media_conn")
                           .attrs({{"auth", "good"}, {"ttl", "300"}})
                           .children({NodeBuilder("host").attrs({{"hostname", host}}).build()})
                           .build()})
            .build();
      },
      [] { return std::uint64_t{1}; }, [] { return std::uint64_t{7}; });
  auto media_conn = [&cache](bool force) -> Task<std::expected<zadazi::iq::MediaConn, zadazi::base::DynError>> {
    auto c = co_await cache.get(force);
    if (!c) co_return std::unexpected(zadazi::base::make_error(c.error().message()));
    co_return std::move(*c);
  };
  auto invalidate = [&cache]() -> Task<void> {
    cache.invalidate();
    co_return;
  };
  const auto plain = random_bytes(150000, 21);
  auto up =
      runtime_->block_on(upload_media(*runtime_, http_, plain, MediaType::Image, {}, 1000, media_conn, invalidate));
  ASSERT_TRUE(up.has_value() && up->has_value());
  const auto item = item_of(**up, MediaType::Image);

  servers::TempDir dir;
  auto done = runtime_->block_on(download_media_to_file(*runtime_, http_, cache, item, dir.path() / "a.bin"));
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << done->error().debug_string();
  EXPECT_EQ(read_file(dir.path() / "a.bin"), plain);
  EXPECT_EQ(queries, 1);

  auto refused = item;
  refused.direct_path = item.direct_path.value() + "?fault=401";
  auto rejected = runtime_->block_on(download_media_to_file(*runtime_, http_, cache, refused, dir.path() / "b.bin"));
  ASSERT_TRUE(rejected.has_value() && !rejected->has_value());
  EXPECT_EQ(rejected->error().kind(), MediaDownloadError::Kind::Rejected);
  EXPECT_EQ(queries, 2);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "b.bin"));

  auto bad = item;
  bad.media_key.reset();
  auto refused_item = runtime_->block_on(download_media_to_file(*runtime_, http_, cache, bad, dir.path() / "c.bin"));
  ASSERT_TRUE(refused_item.has_value() && !refused_item->has_value());
  EXPECT_EQ(refused_item->error().kind(), MediaDownloadError::Kind::Preparation);
  EXPECT_EQ(queries, 2);
}

}  // namespace
}  // namespace orvalis::media
