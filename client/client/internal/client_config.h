// The media transfer context: which HTTP client a media upload or download goes through. A companion
// device uses the client's own; a device running as a mobile primary needs a mobile session, which this
// client never has, so its media refuses.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvalis::http {
class HttpClient;
}
namespace orvalis::persistence {
class PersistenceManager;
}

namespace orvalis::client {

class Client;

class MediaContextError {
 public:
  enum class Kind : std::uint8_t { MobileSessionRequired };
  static MediaContextError mobile_session_required() { return MediaContextError(Kind::MobileSessionRequired); }
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // "mobile media requires a configured mobile session"
  [[nodiscard]] std::string_view message() const noexcept;
  friend bool operator==(const MediaContextError&, const MediaContextError&) = default;

 private:
  explicit MediaContextError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// Fails for a device that carries a mobile session binding (a mobile primary).
[[nodiscard]] std::expected<void, MediaContextError> require_mobile_session(
    const persistence::PersistenceManager& persistence);
[[nodiscard]] std::expected<void, MediaContextError> require_mobile_session(const Client& client);
// The HTTP client for a media transfer.
[[nodiscard]] std::expected<std::shared_ptr<http::HttpClient>, MediaContextError> mobile_media_context(
    const Client& client);

}  // namespace orvalis::client
