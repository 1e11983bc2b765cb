#include "orvalis/media/media_errors.h"

#include <fmt/format.h>

#include <array>

#include "platform/log/log.h"

namespace orvalis::media {

namespace base = zadazi::base;

namespace {

struct Text {
  std::string_view name, message;
};
constexpr std::array<Text, 17> kRequestErrors{{
    {"InvalidMediaKeyLength", "media_key must contain 32 bytes"},
    {"InvalidPlaintextHashLength", "file_sha256 must contain 32 bytes"},
    {"InvalidEncryptedHashLength", "file_enc_sha256 must contain 32 bytes"},
    {"RequiresPlaintext", "this media type requires plaintext metadata"},
    {"RequiresEncryption", "this media type requires encrypted metadata"},
    {"MissingMediaKey", "Missing media_key for encrypted media"},
    {"MissingPlaintextHash", "Missing file_sha256 for unencrypted media"},
    {"MissingEncryptedHash", "Missing file_enc_sha256"},
    {"MissingDirectPath", "Missing direct_path"},
    {"InvalidRouteHost", "Invalid media route host"},
    {"InvalidRoutePort", "Invalid media route port"},
    {"InvalidDirectPath", "Invalid media direct path"},
    {"InvalidDirectPathPort", "Invalid media direct path port"},
    {"OriginChanged", "Media direct path changes the route origin"},
    {"InvalidQuery", "Invalid media query"},
    {"InvalidUrl", "Invalid media download URL"},
    {"UntrustedStaticUrl", "Static media URL is outside the permitted HTTPS CDN origins"},
}};

}  // namespace

std::string_view message(MediaRequestError e) noexcept { return kRequestErrors[static_cast<int>(e)].message; }
std::string_view debug_string(MediaRequestError e) noexcept { return kRequestErrors[static_cast<int>(e)].name; }

namespace {
constexpr std::array<Text, 8> kDecryptErrors{{
    {"PayloadTooShort", "downloaded file is too short to contain MAC"},
    {"InvalidMac", "invalid MAC signature"},
    {"EncryptedSha256Mismatch", "SHA-256 mismatch for encrypted media bytes"},
    {"PlaintextSha256Mismatch", "SHA-256 mismatch for decrypted media bytes"},
    {"Decryption", "AES-CBC decryption failed"},
    {"Mac", "HMAC initialization failed"},
    {"MacProvider", "HMAC provider failed"},
    {"Other", ""},
}};
}  // namespace

std::string MediaDecryptError::message() const {
  if (kind_ == Kind::Other) return std::get<base::DynError>(payload_).message();
  return std::string(kDecryptErrors[static_cast<int>(kind_)].message);
}

base::ErrorRef MediaDecryptError::source() const noexcept {
  return std::visit(
      [](const auto& p) -> base::ErrorRef {
        using P = std::remove_cvref_t<decltype(p)>;
        if constexpr (std::same_as<P, std::monostate>) {
          return {};
        } else if constexpr (std::same_as<P, base::DynError>) {
          return p.view();
        } else {
          return base::ErrorRef::of(p);
        }
      },
      payload_);
}

std::string MediaDecryptError::debug_string() const {
  const std::string_view name = kDecryptErrors[static_cast<int>(kind_)].name;
  if (kind_ == Kind::Other) return fmt::format("Other({})", std::get<base::DynError>(payload_).debug_string());
  base::ErrorRef inner = source();
  if (!inner) return std::string(name);
  std::string out;
  base::append_debug_tuple(out, name, inner.debug_string());
  return out;
}

std::string_view message(MediaBudgetDomain d) noexcept { return d == MediaBudgetDomain::Wire ? "Wire" : "Plaintext"; }

std::string MediaBufferError::message() const {
  switch (kind) {
    case Kind::LimitExceeded:
      return fmt::format("media {} byte budget exceeded ({} bytes)", media::message(domain), limit);
    case Kind::StreamingRequired:
      return "bounded media downloads require a streaming HTTP adapter";
    case Kind::MemoryBudgetExceeded:
      return fmt::format("media buffer memory budget exceeded ({} bytes)", limit);
    case Kind::AllocationFailed:
      return "could not allocate the media buffer";
    case Kind::Cancelled:
      break;
  }
  return "media download cancelled";
}

std::string MediaBufferError::debug_string() const {
  switch (kind) {
    case Kind::LimitExceeded:
      return fmt::format("LimitExceeded {{ domain: {}, limit: {} }}", media::message(domain), limit);
    case Kind::StreamingRequired:
      return "StreamingRequired";
    case Kind::MemoryBudgetExceeded:
      return fmt::format("MemoryBudgetExceeded {{ limit: {} }}", limit);
    case Kind::AllocationFailed:
      return "AllocationFailed";
    case Kind::Cancelled:
      break;
  }
  return "Cancelled";
}

base::IoError packed(BudgetPolicyCause cause) {
  return base::IoError(base::IoErrorKind::Other, base::DynError(std::move(cause)));
}
base::IoError packed(MemoryPolicyCause cause) {
  return base::IoError(base::IoErrorKind::Other, base::DynError(std::move(cause)));
}
base::IoError packed(WriterIoCause cause) {
  base::IoErrorKind kind = cause.error.kind();
  return base::IoError(kind, base::DynError(std::move(cause)));
}

std::string HttpStatusError::message() const { return fmt::format("HTTP status {}", status); }
std::string HttpStatusError::debug_string() const { return fmt::format("HttpStatusError {{ status: {} }}", status); }

std::string ResponseDecodeError::message() const {
  if (kind == Kind::Body) return fmt::format("could not decode the response body from {}: {}", url, detail);
  return fmt::format("could not find '{}' in the response from {}", detail, url);
}

std::string ResponseDecodeError::debug_string() const {
  std::string out;
  if (kind == Kind::Body) {
    base::DebugStruct(out, "Body").field("url", base::quoted(url)).field("detail", base::quoted(detail)).finish();
  } else {
    base::DebugStruct(out, "Field").field("field", base::quoted(detail)).field("url", base::quoted(url)).finish();
  }
  return out;
}

base::DynError download_status_failure(std::uint16_t status) {
  if (status == 404 || status == 410) {
    return base::add_context(fmt::format("Download media not found/expired with status: {}", status),
                             HttpStatusError{status});
  }
  return base::add_context(fmt::format("Download failed with status: {}", status), HttpStatusError{status});
}

base::DynError plaintext_hash_mismatch() { return base::make_error("SHA-256 mismatch for plaintext media"); }
base::DynError invalid_padding() { return base::make_error("Invalid PKCS7 padding"); }
base::DynError bad_padding_bytes() { return base::make_error("Bad PKCS7 padding bytes"); }
base::DynError invalid_final_size() { return base::make_error("Invalid final media size"); }

void log_failed_host_attempt(std::string_view request_debug, std::optional<std::uint16_t> http_status,
                             std::optional<base::IoErrorKind> io_kind, bool media_validation) {
  std::string status = http_status ? fmt::format("Some({})", *http_status) : "None";
  std::string kind = io_kind ? fmt::format("Some({})", base::io_error_kind_name(*io_kind)) : "None";
  platform::log::warn("orvalis::download",
                      "Failed to download {} (HTTP status {}, I/O kind {}, media validation failure {}). Trying next "
                      "host.",
                      request_debug, status, kind, media_validation);
}

}  // namespace orvalis::media
