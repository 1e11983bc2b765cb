// The client's default configuration (the chat endpoint the transport dials, its web origin, the HTTP
// request defaults and the limits of the caches and queues) and the media transfer context: which HTTP
// client a media upload or download goes through. A companion device uses the client's own; a device
// running as a mobile primary needs a mobile session, which this client never has, so its media refuses.
#pragma once

#include <array>
#include <chrono>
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

// Read by the WebSocket transport: where it dials and the origin it presents.
struct ChatEndpoint {
  std::string url;
  std::string origin;
  std::uint32_t version = 3;  // the transport's own reading
};

struct HttpRequestDefaults {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// The capacities, lifetimes and limits of the client's caches and queues, in the record's order; the
// client's construction reads each by position.
inline constexpr std::size_t kClientLimitCount = 39;
using ClientLimits = std::array<std::int64_t, kClientLimitCount>;

struct ClientConfig {
  std::shared_ptr<const ChatEndpoint> endpoint;
  HttpRequestDefaults http;
  ClientLimits limits{};

  [[nodiscard]] static ClientConfig default_config();
  // The same over another web host (a test server, a staging host).
  [[nodiscard]] static ClientConfig for_web_host(std::string_view host);
};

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
