// The small failures every media download and upload can meet: a request that fails validation before
// any traffic (MediaRequestError), the byte and memory budgets of a download (MediaBufferError), the cause
// wrappers that carry a budget refusal or a writer failure through byte streams as I/O errors, a failing
// HTTP status (HttpStatusError) and a response body that does not decode (ResponseDecodeError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zadazi/base/dyn_error.h"
#include "zadazi/base/io_error.h"
#include "zadazi/crypto/errors.h"

namespace orvalis::media {

enum class MediaRequestError : std::uint8_t {
  InvalidMediaKeyLength,
  InvalidPlaintextHashLength,
  InvalidEncryptedHashLength,
  RequiresPlaintext,
  RequiresEncryption,
  MissingMediaKey,
  MissingPlaintextHash,
  MissingEncryptedHash,
  MissingDirectPath,
  InvalidRouteHost,
  InvalidRoutePort,
  InvalidDirectPath,
  InvalidDirectPathPort,
  OriginChanged,
  InvalidQuery,
  InvalidUrl,
  UntrustedStaticUrl,
};
[[nodiscard]] std::string_view message(MediaRequestError e) noexcept;
[[nodiscard]] std::string_view debug_string(MediaRequestError e) noexcept;

// The checks and decryption of a downloaded blob.
class MediaDecryptError {
 public:
  enum class Kind : std::uint8_t {
    PayloadTooShort,
    InvalidMac,
    EncryptedSha256Mismatch,
    PlaintextSha256Mismatch,
    Decryption,
    Mac,
    MacProvider,
    Other,
  };
  using CipherError = zadazi::crypto::CipherError;
  using CipherInitError = zadazi::crypto::CipherInitError;
  using CryptoError = zadazi::crypto::CryptoError;

  // PayloadTooShort, InvalidMac, EncryptedSha256Mismatch, PlaintextSha256Mismatch.
  MediaDecryptError(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit for the kinds without fields
  static MediaDecryptError decryption(CipherError e) { return MediaDecryptError(Kind::Decryption, e); }
  static MediaDecryptError mac(CipherInitError e) { return MediaDecryptError(Kind::Mac, std::move(e)); }
  static MediaDecryptError mac_provider(CryptoError e) { return MediaDecryptError(Kind::MacProvider, e); }
  static MediaDecryptError other(zadazi::base::DynError e) { return MediaDecryptError(Kind::Other, std::move(e)); }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  using Payload = std::variant<std::monostate, CipherError, CipherInitError, CryptoError, zadazi::base::DynError>;
  template <class P>
  MediaDecryptError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}

  Kind kind_;
  Payload payload_;
};

enum class MediaBudgetDomain : std::uint8_t { Wire, Plaintext };
[[nodiscard]] std::string_view message(MediaBudgetDomain d) noexcept;

struct MediaBufferError {
  enum class Kind : std::uint8_t {
    LimitExceeded,
    StreamingRequired,
    MemoryBudgetExceeded,
    AllocationFailed,
    Cancelled
  };
  Kind kind = Kind::Cancelled;
  MediaBudgetDomain domain = MediaBudgetDomain::Wire;  // LimitExceeded
  std::size_t limit = 0;                               // LimitExceeded, MemoryBudgetExceeded

  static MediaBufferError limit_exceeded(MediaBudgetDomain domain, std::size_t limit) {
    return {Kind::LimitExceeded, domain, limit};
  }
  static MediaBufferError memory_budget_exceeded(std::size_t limit) {
    return {Kind::MemoryBudgetExceeded, MediaBudgetDomain::Wire, limit};
  }
  static MediaBufferError of(Kind kind) { return {kind, MediaBudgetDomain::Wire, 0}; }

  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const MediaBufferError&, const MediaBufferError&) = default;
};

// A byte-budget refusal (LimitExceeded, Cancelled) on its way through a byte stream.
struct BudgetPolicyCause {
  MediaBufferError error;
  std::string message() const { return error.message(); }
  std::string debug_string() const { return "BudgetPolicyCause(" + error.debug_string() + ")"; }
  zadazi::base::ErrorRef source() const noexcept { return zadazi::base::ErrorRef::of(error); }
};
// A memory-budget refusal (MemoryBudgetExceeded, AllocationFailed) on its way through a byte stream.
struct MemoryPolicyCause {
  MediaBufferError error;
  std::string message() const { return error.message(); }
  std::string debug_string() const { return "MemoryPolicyCause(" + error.debug_string() + ")"; }
  zadazi::base::ErrorRef source() const noexcept { return zadazi::base::ErrorRef::of(error); }
};
// The sink that receives the media failed.
struct WriterIoCause {
  zadazi::base::IoError error;
  std::string message() const { return "writer I/O failed: " + error.message(); }
  std::string debug_string() const { return "WriterIoCause(" + error.debug_string() + ")"; }
  zadazi::base::ErrorRef source() const noexcept { return zadazi::base::ErrorRef::of(error); }
};

// The packed forms: an I/O error of kind Other carrying the cause; a writer failure keeps its own kind, so
// code that looks only at the kind (to retry an interruption, say) behaves the same.
[[nodiscard]] zadazi::base::IoError packed(BudgetPolicyCause cause);
[[nodiscard]] zadazi::base::IoError packed(MemoryPolicyCause cause);
[[nodiscard]] zadazi::base::IoError packed(WriterIoCause cause);

struct HttpStatusError {
  std::uint16_t status = 0;
  std::string message() const;  // "HTTP status 404"
  std::string debug_string() const;
  friend bool operator==(const HttpStatusError&, const HttpStatusError&) = default;
};

struct ResponseDecodeError {
  enum class Kind : std::uint8_t { Body, Field };
  Kind kind = Kind::Body;
  std::string url;
  std::string detail;  // Body: what the decoder reported; Field: the missing field's name

  static ResponseDecodeError body(std::string url, std::string detail) {
    return {Kind::Body, std::move(url), std::move(detail)};
  }
  static ResponseDecodeError field(std::string field, std::string url) {
    return {Kind::Field, std::move(url), std::move(field)};
  }
  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const ResponseDecodeError&, const ResponseDecodeError&) = default;
};

// A failing status of a download host, as a context over the HttpStatusError: "Download media not
// found/expired with status: {}" for 404 and 410, "Download failed with status: {}" for any other.
[[nodiscard]] zadazi::base::DynError download_status_failure(std::uint16_t status);

// The streaming decryption's own failures.
[[nodiscard]] zadazi::base::DynError plaintext_hash_mismatch();  // "SHA-256 mismatch for plaintext media"
[[nodiscard]] zadazi::base::DynError invalid_padding();          // "Invalid PKCS7 padding"
[[nodiscard]] zadazi::base::DynError bad_padding_bytes();        // "Bad PKCS7 padding bytes"
[[nodiscard]] zadazi::base::DynError invalid_final_size();       // "Invalid final media size"

// The warning of one failed host attempt, after which the next host is tried.
void log_failed_host_attempt(std::string_view request_debug, std::optional<std::uint16_t> http_status,
                             std::optional<zadazi::base::IoErrorKind> io_kind, bool media_validation);

}  // namespace orvalis::media
