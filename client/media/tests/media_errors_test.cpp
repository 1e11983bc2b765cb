#include "orvalis/media/media_errors.h"

#include <gtest/gtest.h>

#include "platform/log/testing.h"

namespace orvalis::media {
namespace {

using zadazi::base::DynError;
using zadazi::base::ErrorRef;
using zadazi::base::IoError;
using zadazi::base::IoErrorKind;

TEST(MediaRequestErrorTest, EveryVariant) {
  constexpr std::string_view kTexts[] = {
      "media_key must contain 32 bytes",
      "file_sha256 must contain 32 bytes",
      "file_enc_sha256 must contain 32 bytes",
      "this media type requires plaintext metadata",
      "this media type requires encrypted metadata",
      "Missing media_key for encrypted media",
      "Missing file_sha256 for unencrypted media",
      "Missing file_enc_sha256",
      "Missing direct_path",
      "Invalid media route host",
      "Invalid media route port",
      "Invalid media direct path",
      "Invalid media direct path port",
      "Media direct path changes the route origin",
      "Invalid media query",
      "Invalid media download URL",
      "Static media URL is outside the permitted HTTPS CDN origins",
  };
  static_assert(std::size(kTexts) == static_cast<std::size_t>(MediaRequestError::UntrustedStaticUrl) + 1);
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    DynError d = static_cast<MediaRequestError>(i);
    EXPECT_EQ(d.message(), kTexts[i]);
    EXPECT_FALSE(d.view().source());
  }
  EXPECT_EQ(debug_string(MediaRequestError::OriginChanged), "OriginChanged");
}

TEST(MediaBufferErrorTest, EveryVariant) {
  using K = MediaBufferError::Kind;
  struct Case {
    MediaBufferError error;
    std::string_view message, debug;
  } cases[] = {
      {MediaBufferError::limit_exceeded(MediaBudgetDomain::Wire, 1048576),
       "media Wire byte budget exceeded (1048576 bytes)", "LimitExceeded { domain: Wire, limit: 1048576 }"},
      {MediaBufferError::limit_exceeded(MediaBudgetDomain::Plaintext, 5),
       "media Plaintext byte budget exceeded (5 bytes)", "LimitExceeded { domain: Plaintext, limit: 5 }"},
      {MediaBufferError::of(K::StreamingRequired), "bounded media downloads require a streaming HTTP adapter",
       "StreamingRequired"},
      {MediaBufferError::memory_budget_exceeded(0), "media buffer memory budget exceeded (0 bytes)",
       "MemoryBudgetExceeded { limit: 0 }"},
      {MediaBufferError::of(K::AllocationFailed), "could not allocate the media buffer", "AllocationFailed"},
      {MediaBufferError::of(K::Cancelled), "media download cancelled", "Cancelled"},
  };
  for (const auto& c : cases) {
    DynError d = c.error;
    EXPECT_EQ(d.message(), c.message);
    EXPECT_EQ(d.structure_string(), c.debug);
  }
}

TEST(MediaCausesTest, PackedAsIoErrorsAndFoundAgain) {
  const auto budget = MediaBufferError::limit_exceeded(MediaBudgetDomain::Wire, 10);
  DynError through = zadazi::base::add_context("reading body", packed(BudgetPolicyCause{budget}));
  EXPECT_EQ(through.alternate(),
            "reading body: media Wire byte budget exceeded (10 bytes): media Wire byte budget "
            "exceeded (10 bytes)");
  const auto* io = zadazi::base::find_in_chain<IoError>(through);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind(), IoErrorKind::Other);
  ASSERT_NE(zadazi::base::find_in_chain_through_io<BudgetPolicyCause>(through), nullptr);
  EXPECT_EQ(zadazi::base::find_in_chain_through_io<BudgetPolicyCause>(through)->error, budget);
  EXPECT_EQ(zadazi::base::find_in_chain<BudgetPolicyCause>(through), nullptr);

  IoError memory = packed(MemoryPolicyCause{MediaBufferError::of(MediaBufferError::Kind::AllocationFailed)});
  EXPECT_EQ(memory.message(), "could not allocate the media buffer");
  ASSERT_NE(memory.payload_as<MemoryPolicyCause>(), nullptr);

  IoError writer = packed(WriterIoCause{IoError(IoErrorKind::Interrupted)});
  EXPECT_EQ(writer.kind(), IoErrorKind::Interrupted);  // keeps its kind
  EXPECT_EQ(writer.message(), "writer I/O failed: operation interrupted");
}

TEST(HttpErrorsTest, StatusAndDecodeTexts) {
  DynError status = HttpStatusError{404};
  EXPECT_EQ(status.message(), "HTTP status 404");
  EXPECT_EQ(status.structure_string(), "HttpStatusError { status: 404 }");
  DynError field = ResponseDecodeError::field("url", "https://example.org/upload");
  EXPECT_EQ(field.message(), "could not find 'url' in the response from https://example.org/upload");
  DynError body = ResponseDecodeError::body("https://example.org/v", "expected value at line 1");
  EXPECT_EQ(body.message(), "could not decode the response body from https://example.org/v: expected value at line 1");
  EXPECT_EQ(body.structure_string(), "Body { url: \"https://example.org/v\", detail: \"expected value at line 1\" }");

  struct Case {
    std::uint16_t status;
    std::string_view text;
  } cases[] = {{300, "Download failed with status: 300"},
               {403, "Download failed with status: 403"},
               {404, "Download media not found/expired with status: 404"},
               {410, "Download media not found/expired with status: 410"},
               {503, "Download failed with status: 503"}};
  for (const auto& c : cases) {
    DynError e = download_status_failure(c.status);
    EXPECT_EQ(e.message(), c.text);
    ASSERT_NE(zadazi::base::find_in_chain<HttpStatusError>(e), nullptr);
    EXPECT_EQ(zadazi::base::find_in_chain<HttpStatusError>(e)->status, c.status);
  }
  EXPECT_EQ(plaintext_hash_mismatch().message(), "SHA-256 mismatch for plaintext media");
  EXPECT_EQ(invalid_padding().message(), "Invalid PKCS7 padding");
  EXPECT_EQ(bad_padding_bytes().message(), "Bad PKCS7 padding bytes");
  EXPECT_EQ(invalid_final_size().message(), "Invalid final media size");
}

TEST(HttpErrorsTest, FailedHostAttemptIsLogged) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Warn);
  log_failed_host_attempt("DownloadRequest { url: .. }", 404, std::nullopt, false);
  log_failed_host_attempt("DownloadRequest { url: .. }", std::nullopt, IoErrorKind::TimedOut, true);
  auto records = sink.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "orvalis::download");
  EXPECT_EQ(records[0].message,
            "Failed to download DownloadRequest { url: .. } (HTTP status Some(404), I/O kind None, "
            "media validation failure false). Trying next host.");
  EXPECT_EQ(records[1].message,
            "Failed to download DownloadRequest { url: .. } (HTTP status None, I/O kind "
            "Some(TimedOut), media validation failure true). Trying next host.");
}

}  // namespace
}  // namespace orvalis::media
