#include "orvalis/media/download_errors.h"

#include <gtest/gtest.h>

#include "zadazi/iq/iq_errors.h"

namespace orvalis::media {
namespace {

namespace base = zadazi::base;
using base::DynError;
using base::IoError;
using base::IoErrorKind;
using D = MediaDownloadError::Kind;
using R = MediaRouteError::Kind;

constexpr std::string_view kNothing =
    "MediaFailure { preparation: None, iq_kind: None, iq_code: None, http_status: None, io_kind: None, "
    "media_validation: false }";

TEST(MediaDecryptErrorTest, EveryVariant) {
  using K = MediaDecryptError::Kind;
  using zadazi::crypto::CipherError;
  using zadazi::crypto::CipherInitError;
  using zadazi::crypto::CryptoError;
  struct Case {
    MediaDecryptError error;
    std::string_view message, debug;
    std::string source;
  };
  Case cases[] = {
      {K::PayloadTooShort, "downloaded file is too short to contain MAC", "PayloadTooShort", ""},
      {K::InvalidMac, "invalid MAC signature", "InvalidMac", ""},
      {K::EncryptedSha256Mismatch, "SHA-256 mismatch for encrypted media bytes", "EncryptedSha256Mismatch", ""},
      {K::PlaintextSha256Mismatch, "SHA-256 mismatch for decrypted media bytes", "PlaintextSha256Mismatch", ""},
      {MediaDecryptError::decryption(CipherError::bad_ciphertext("bad padding")), "AES-CBC decryption failed",
       "Decryption(BadCiphertext(\"bad padding\"))", "invalid ciphertext: bad padding"},
      {MediaDecryptError::mac(CipherInitError::bad_key_or_iv()), "HMAC initialization failed", "Mac(BadKeyOrIv)",
       CipherInitError::bad_key_or_iv().message()},
      {MediaDecryptError::mac_provider(CryptoError::BackendFailed), "HMAC provider failed", "MacProvider(BackendFailed)",
       std::string(zadazi::crypto::message(CryptoError::BackendFailed))},
      {MediaDecryptError::other(base::make_error("stream ended early")), "stream ended early", "",
       "stream ended early"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    if (!c.debug.empty()) {
      EXPECT_EQ(c.error.debug_string(), c.debug);
    }
    base::ErrorRef source = c.error.source();
    EXPECT_EQ(static_cast<bool>(source), !c.source.empty());
    if (source) {
      EXPECT_EQ(source.message(), c.source);
    }
  }
  EXPECT_EQ(cases[7].error.debug_string().rfind("Other(", 0), 0u);
}

TEST(MediaFailureTest, EachFieldTakesTheFirstLinkThatQualifies) {
  zadazi::iq::ServerErrorCode server{429, "rate-overlimit", std::nullopt, 30};
  struct Case {
    std::string_view name;
    DynError error;
    MediaFailure expected;
  };
  Case cases[] = {
      {"message only", base::make_error("plain"), {}},
      {"status under contexts",
       base::add_context("Download failed with status: 503",
                         base::add_context("inner", base::add_context("again", HttpStatusError{404}))),
       {.http_status = 404}},
      {"status under a shared route failure", base::add_context("first", DynError(BlobDownloadFailure(MediaRouteError::with(
                                                       R::HostsUnreachable, download_status_failure(503))))),
       {.http_status = 503}},
      {"request check", base::add_context("could not build", MediaRequestError::MissingDirectPath),
       {.preparation = MediaRequestError::MissingDirectPath}},
      {"waiter server error", base::add_context("media conn", zadazi::iq::IqWaitError::server_error(server)),
       {.iq_code = 429}},
      {"waiter timeout", DynError(zadazi::iq::IqWaitError(zadazi::iq::IqWaitError::Kind::Timeout)), {}},
      {"detached server code", DynError(server), {.iq_code = 429}},
      {"I/O kind", base::add_context("reading", IoError(IoErrorKind::TimedOut)), {.io_kind = IoErrorKind::TimedOut}},
      {"validation", base::add_context("decrypt", MediaDecryptError(MediaDecryptError::Kind::InvalidMac)),
       {.media_validation = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MediaFailure::of(c.error), c.expected);
  }
  // Fields are independent: one chain can fill several.
  DynError mixed = base::add_context("outer", DynError(MediaDecryptError::other(download_status_failure(410))));
  MediaFailure both = MediaFailure::of(mixed);
  EXPECT_EQ(both.http_status, 410);
  EXPECT_TRUE(both.media_validation);

  EXPECT_EQ(MediaFailure{}.text(), kNothing);
  MediaFailure all{MediaRequestError::InvalidUrl, "timeout", 500, 503, IoErrorKind::PermissionDenied, true};
  EXPECT_EQ(all.text(),
            "MediaFailure { preparation: Some(InvalidUrl), iq_kind: Some(\"timeout\"), iq_code: Some(500), "
            "http_status: Some(503), io_kind: Some(PermissionDenied), media_validation: true }");
}

TEST(MediaDownloadRouteTest, HttpStatusesClassifiedAndConverted) {
  EXPECT_FALSE(classify_http_status(200).has_value());
  EXPECT_FALSE(classify_http_status(299).has_value());
  struct Case {
    std::uint16_t status;
    D download;
    R route;
    std::string_view text;
  } cases[] = {
      {300, D::TransferFailed, R::HostsUnreachable, "Download failed with status: 300"},
      {401, D::Rejected, R::ReferenceRejected, "Download failed with status: 401"},
      {402, D::TransferFailed, R::HostsUnreachable, "Download failed with status: 402"},
      {403, D::Rejected, R::ReferenceRejected, "Download failed with status: 403"},
      {404, D::NotFoundOrExpired, R::ReferenceRejected, "Download media not found/expired with status: 404"},
      {410, D::NotFoundOrExpired, R::ReferenceRejected, "Download media not found/expired with status: 410"},
      {503, D::TransferFailed, R::HostsUnreachable, "Download failed with status: 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto classified = classify_http_status(c.status);
    ASSERT_TRUE(classified.has_value());
    EXPECT_EQ(classified->kind(), c.download);
    ASSERT_NE(classified->error(), nullptr);
    EXPECT_EQ(classified->error()->message(), c.text);

    MediaRouteError route = to_route_error(std::move(*classify_http_status(c.status)));
    EXPECT_EQ(route.kind(), c.route);
    // The route message shows the summary, never the status text; the text stays in the chain.
    std::string summary(kNothing);
    summary.replace(summary.find("http_status: None"), 17, fmt::format("http_status: Some({})", c.status));
    const std::string_view prefix = c.route == R::HostsUnreachable ? "every media host failed: "
                                                                   : "the CDN rejected the media reference: ";
    EXPECT_EQ(route.message(), std::string(prefix) + summary);
    ASSERT_TRUE(route.source());
    EXPECT_EQ(route.source().message(), c.text);
    EXPECT_NE(base::find_in_chain<HttpStatusError>(base::ErrorRef::of(route)), nullptr);

    // As a DynError the held failure comes out unchanged.
    DynError dyn = to_dyn_error(std::move(*classify_http_status(c.status)));
    EXPECT_EQ(dyn.message(), c.text);
  }

  MediaRouteError unreachable = MediaRouteError::with(R::HostsUnreachable, download_status_failure(503));
  EXPECT_EQ(unreachable.message(),
            "every media host failed: MediaFailure { preparation: None, iq_kind: None, iq_code: None, "
            "http_status: Some(503), io_kind: None, media_validation: false }");
  EXPECT_EQ(unreachable.debug_string(),
            "HostsUnreachable(MediaFailure { preparation: None, iq_kind: None, iq_code: None, http_status: Some(503), "
            "io_kind: None, media_validation: false })");
}

TEST(MediaDownloadRouteTest, EveryRouteVariant) {
  const auto budget = MediaBufferError::limit_exceeded(MediaBudgetDomain::Wire, 64);
  struct Case {
    MediaRouteError error;
    std::string message;
    std::string_view debug;
    bool has_source;
  };
  auto with_text = [](std::string_view prefix) { return std::string(prefix) + std::string(kNothing); };
  Case cases[] = {
      {MediaRouteError::resource_policy(budget), "media Wire byte budget exceeded (64 bytes)",
       "ResourcePolicy(LimitExceeded { domain: Wire, limit: 64 })", true},
      {MediaRouteError::with(R::ReferenceRejected, base::make_error("https://mmg.example/secret-path 403")),
       with_text("the CDN rejected the media reference: "), "ReferenceRejected(MediaFailure", true},
      {MediaRouteError::with(R::HostsUnreachable, base::make_error("x")), with_text("every media host failed: "),
       "HostsUnreachable(MediaFailure", true},
      {MediaRouteError::with(R::WriterIo, base::make_error("x")), with_text("local media writer failed: "),
       "WriterIo(MediaFailure", true},
      {MediaRouteError::no_hosts(), "the media route names no hosts", "NoHosts", false},
      {MediaRouteError::with(R::NoHostsAfterRefresh, base::make_error("x")),
       with_text("the refreshed media route names no hosts after CDN rejection: "), "NoHostsAfterRefresh(MediaFailure",
       true},
      {MediaRouteError::with(R::Preparation, base::make_error("x")),
       with_text("could not prepare the media reference: "), "Preparation(MediaFailure", true},
      {MediaRouteError::writer_cleanup(MediaRouteError::no_hosts(), IoErrorKind::PermissionDenied),
       "the media route names no hosts; failed to clear the writer: PermissionDenied",
       "WriterCleanup { failure: NoHosts, cleanup_kind: PermissionDenied }", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_string().rfind(c.debug, 0), 0u) << c.error.debug_string();
    EXPECT_EQ(static_cast<bool>(c.error.source()), c.has_source);
    // The foreign text never reaches the message or the debug form.
    EXPECT_EQ(c.error.message().find("secret-path"), std::string::npos);
    EXPECT_EQ(c.error.debug_string().find("secret-path"), std::string::npos);
  }
  EXPECT_EQ(cases[1].error.source().message(), "https://mmg.example/secret-path 403");
}

TEST(MediaDownloadRouteTest, NestedCleanupFailuresConvertRecursively) {
  MediaDownloadError nested = MediaDownloadError::writer_cleanup(
      MediaDownloadError::writer_cleanup(MediaDownloadError::no_hosts(), IoErrorKind::PermissionDenied),
      IoErrorKind::NotFound);
  EXPECT_EQ(nested.debug_string(),
            "WriterCleanup { failure: WriterCleanup { failure: NoHosts, cleanup_kind: PermissionDenied }, "
            "cleanup_kind: NotFound }");
  ASSERT_NE(nested.cleanup_failure(), nullptr);
  EXPECT_EQ(nested.cleanup_kind(), IoErrorKind::NotFound);

  MediaRouteError route = to_route_error(std::move(nested));
  EXPECT_EQ(route.message(),
            "the media route names no hosts; failed to clear the writer: PermissionDenied; failed to clear the "
            "writer: NotFound");
  // The source chain walks through the cleanups to the failure that started them.
  std::vector<std::string> links;
  for (base::ErrorRef link : base::chain(base::ErrorRef::of(route))) links.push_back(link.debug_string());
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[2], "NoHosts");

  DynError dyn = to_dyn_error(MediaDownloadError::writer_cleanup(
      MediaDownloadError::writer_cleanup(MediaDownloadError::no_hosts(), IoErrorKind::PermissionDenied),
      IoErrorKind::NotFound));
  ASSERT_TRUE(dyn.is<MediaRouteError>());
  EXPECT_EQ(dyn.downcast_ref<MediaRouteError>()->kind(), R::WriterCleanup);
  EXPECT_EQ(dyn.message(), route.message());
}

TEST(MediaDownloadRouteTest, ConversionsIntoDynError) {
  const auto budget = MediaBufferError::memory_budget_exceeded(1024);
  DynError policy = to_dyn_error(MediaDownloadError::resource_policy(budget));
  ASSERT_NE(policy.downcast_ref<MediaBufferError>(), nullptr);
  EXPECT_EQ(*policy.downcast_ref<MediaBufferError>(), budget);

  EXPECT_EQ(to_route_error(MediaDownloadError::no_hosts()).message(), "the media route names no hosts");
  EXPECT_EQ(to_dyn_error(MediaDownloadError::no_hosts()).message(), "Failed to download from all available media hosts");

  DynError after = to_dyn_error(MediaDownloadError::with(D::NoHostsAfterRefresh, download_status_failure(403)));
  ASSERT_NE(after.downcast_ref<MediaRouteError>(), nullptr);
  EXPECT_EQ(after.downcast_ref<MediaRouteError>()->kind(), R::NoHostsAfterRefresh);
  EXPECT_EQ(after.alternate(),
            "the refreshed media route names no hosts after CDN rejection: MediaFailure { preparation: None, "
            "iq_kind: None, iq_code: None, http_status: Some(403), io_kind: None, media_validation: false }: "
            "Download failed with status: 403: HTTP status 403");

  for (D kind : {D::Rejected, D::NotFoundOrExpired, D::TransferFailed, D::WriterIo, D::Preparation}) {
    DynError held = base::make_error("held as it was");
    const void* object = held.view().object();
    DynError out = to_dyn_error(MediaDownloadError::with(kind, std::move(held)));
    EXPECT_EQ(out.view().object(), object);
  }

  DynError prep = to_dyn_error(MediaDownloadError::with(D::Preparation, DynError(MediaRequestError::InvalidUrl)));
  EXPECT_EQ(to_route_error(MediaDownloadError::with(D::Preparation, std::move(prep))).message(),
            "could not prepare the media reference: MediaFailure { preparation: Some(InvalidUrl), iq_kind: None, "
            "iq_code: None, http_status: None, io_kind: None, media_validation: false }");
}

TEST(MediaDownloadRouteTest, FailedBodyTransfersClassified) {
  const auto budget = MediaBufferError::limit_exceeded(MediaBudgetDomain::Plaintext, 100);
  const auto memory = MediaBufferError::of(MediaBufferError::Kind::AllocationFailed);

  // A budget refusal under a context: the route message is the budget's message alone.
  MediaDownloadError b = classify_download_failure(base::add_context("reading body", packed(BudgetPolicyCause{budget})));
  EXPECT_EQ(b.kind(), D::ResourcePolicy);
  EXPECT_EQ(*b.buffer_error(), budget);
  EXPECT_EQ(to_route_error(std::move(b)).message(), "media Plaintext byte budget exceeded (100 bytes)");

  // A memory refusal packed as an I/O error deep under contexts.
  MediaDownloadError mem = classify_download_failure(
      base::add_context("read", IoError(IoErrorKind::Other, base::add_context("chunk", packed(MemoryPolicyCause{memory})))));
  EXPECT_EQ(mem.kind(), D::ResourcePolicy);
  EXPECT_EQ(*mem.buffer_error(), memory);

  // A writer failure on the error itself keeps the writer's own I/O error.
  MediaDownloadError w =
      classify_download_failure(DynError(packed(WriterIoCause{IoError(IoErrorKind::StorageFull, "disk full")})));
  EXPECT_EQ(w.kind(), D::WriterIo);
  ASSERT_NE(w.error(), nullptr);
  ASSERT_NE(w.error()->downcast_ref<IoError>(), nullptr);
  EXPECT_EQ(w.error()->downcast_ref<IoError>()->kind(), IoErrorKind::StorageFull);

  // Anything else is TransferFailed holding the error unchanged.
  DynError other = base::add_context("stream", IoError(IoErrorKind::ConnectionReset));
  const void* object = other.view().object();
  MediaDownloadError t = classify_download_failure(std::move(other));
  EXPECT_EQ(t.kind(), D::TransferFailed);
  EXPECT_EQ(t.error()->view().object(), object);
  EXPECT_EQ(to_route_error(std::move(t)).message(),
            "every media host failed: MediaFailure { preparation: None, iq_kind: None, iq_code: None, "
            "http_status: None, io_kind: Some(ConnectionReset), media_validation: false }");

  // A failed check of the downloaded bytes is a transfer failure marked as a validation failure.
  MediaDownloadError v =
      classify_download_failure(base::add_context("download", MediaDecryptError(MediaDecryptError::Kind::InvalidMac)));
  EXPECT_EQ(v.kind(), D::TransferFailed);
  EXPECT_TRUE(MediaFailure::of(*v.error()).media_validation);
}

TEST(BlobDownloadFailureTest, SharedByEveryWaiter) {
  BlobDownloadFailure first(MediaRouteError::no_hosts());
  BlobDownloadFailure copy = first;
  EXPECT_EQ(copy.error.get(), first.error.get());
  EXPECT_EQ(first.message(), "the media route names no hosts");
  EXPECT_EQ(first.debug_string(), "BlobDownloadFailure(NoHosts)");
  ASSERT_TRUE(first.source());
  EXPECT_TRUE(first.source().is<MediaRouteError>());
  DynError dyn = copy;
  EXPECT_EQ(dyn.message(), "the media route names no hosts");
}

}  // namespace
}  // namespace orvalis::media

namespace orvalis::media {
namespace {

using client::IqError;
namespace iq = zadazi::iq;

TEST(MediaFailureTest, IqFailuresGiveTheirLabelAndServerCode) {
  struct Case {
    IqError (*make)();
    std::string_view label;
    std::optional<std::uint16_t> code;
  };
  const Case cases[] = {
      {[] { return IqError::timeout(); }, "timeout", std::nullopt},
      {[] { return IqError::not_connected(); }, "not_connected", std::nullopt},
      {[] { return IqError::socket(zadazi::socket::SocketError::socket_closed()); }, "socket", std::nullopt},
      {[] { return IqError::client_state(client::ClientError::not_logged_in()); }, "client_state", std::nullopt},
      {[] { return IqError::from_wait(iq::IqWaitError::server_error({503, "", std::nullopt, std::nullopt})); },
       "server_rejection", 503},
      {[] { return IqError::from_wait(iq::IqWaitError::unexpected_response_type("get")); },
       "unexpected_response_type", std::nullopt},
      {[] { return IqError::from_wait(iq::IqWaitError::Kind::InternalChannelClosed); }, "channel_closed",
       std::nullopt},
      // The waiter's server error below an unclassified IQ error still gives its code.
      {[] { return IqError::unclassified(iq::IqWaitError::server_error({429, "", std::nullopt, std::nullopt})); },
       "unclassified", 429},
      {[] { return IqError::duplicate_request_id("x"); }, "duplicate_request_id", std::nullopt},
      {[] { return IqError::encode_error(base::make_error("x")); }, "encode", std::nullopt},
      {[] { return IqError::parse_error(base::make_error("x")); }, "parse", std::nullopt},
  };
  for (const auto& c : cases) {
    DynError e = base::add_context("fetching the media connection", c.make());
    MediaFailure f = MediaFailure::of(e);
    EXPECT_EQ(f.iq_kind, c.label);
    EXPECT_EQ(f.iq_code, c.code) << c.label;
  }
  EXPECT_EQ(iq_kind_label(IqError::Kind::EncryptSend), "encrypt_send");
  EXPECT_EQ(iq_kind_label(IqError::Kind::Disconnected), "disconnected");
}

TEST(MediaDownloadRouteTest, MediaSessionKeepsItsIqErrorAndFlag) {
  const std::string summary =
      "MediaFailure { preparation: None, iq_kind: Some(\"timeout\"), iq_code: None, http_status: None, io_kind: None, "
      "media_validation: false }";
  MediaRouteError route = to_route_error(MediaDownloadError::media_session(IqError::timeout(), true));
  EXPECT_EQ(route.kind(), R::MediaSession);
  EXPECT_EQ(route.message(), "failed to obtain media session (forced refresh: true): " + summary);
  EXPECT_EQ(route.debug_string(), "MediaSession { force_refresh: true, source: " + summary + " }");
  ASSERT_TRUE(route.source().is<IqError>());
  ASSERT_NE(route.session(), nullptr);
  EXPECT_TRUE(route.session()->force_refresh);

  MediaDownloadError download = MediaDownloadError::media_session(IqError::timeout(), false);
  EXPECT_EQ(download.debug_string(), "MediaSession { force_refresh: false, source: " + summary + " }");
  DynError dyn = to_dyn_error(std::move(download));
  ASSERT_NE(dyn.downcast_ref<IqError>(), nullptr);  // the flag is dropped
  EXPECT_EQ(dyn.message(), "IQ request timed out");

  // Inside a cleanup failure it converts the same way.
  MediaRouteError nested = to_route_error(MediaDownloadError::writer_cleanup(
      MediaDownloadError::media_session(IqError::timeout(), false), IoErrorKind::PermissionDenied));
  ASSERT_NE(nested.cleanup_failure(), nullptr);
  EXPECT_EQ(nested.cleanup_failure()->kind(), R::MediaSession);
}

}  // namespace
}  // namespace orvalis::media
