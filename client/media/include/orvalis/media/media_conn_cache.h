// The media connection of one client: the hosts and auth token of the "w:m" query, cached until the
// shorter of their lifetimes passes, handed out as copies. Callers that find no usable cache share one
// refresh: the first sends the query, the others wait for its outcome (a failure reaches them as a
// copyable summary). An invalidation empties the cache and makes a refresh already under way unable to
// write it. A change of the client's connection ends every call that began under the old one with
// NotConnected. The mutex guards short steps only; it is never held across a suspension.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "orvalis/core/client_error.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/media_conn.h"

namespace orvalis::media {

struct CachedMediaConn {
  zadazi::iq::MediaConn conn;
  std::uint64_t fetched_at = 0;  // monotonic nanoseconds
  // Valid while the elapsed whole seconds are within min(ttl, auth_ttl).
  [[nodiscard]] bool valid_at(std::uint64_t now_ns) const;
};

class MediaConnCache {
 public:
  using SendQuery =
      std::function<zadazi::runtime::Task<std::expected<zadazi::binary::Node, client::IqError>>(zadazi::iq::InfoQuery)>;
  MediaConnCache(SendQuery send, std::function<std::uint64_t()> monotonic_ns,
                 std::function<std::uint64_t()> connection_generation);
  ~MediaConnCache();

  [[nodiscard]] zadazi::runtime::Task<std::expected<zadazi::iq::MediaConn, client::IqError>> get(bool force_refresh);
  [[nodiscard]] std::optional<zadazi::iq::MediaConn> cached() const;
  void invalidate();

  struct Attempt;

 private:
  zadazi::runtime::Task<std::expected<zadazi::iq::MediaConn, client::IqError>> lead(std::shared_ptr<Attempt> attempt,
                                                                                    std::uint64_t observed, bool force);
  SendQuery send_;
  std::function<std::uint64_t()> now_;
  std::function<std::uint64_t()> generation_;
  mutable std::mutex mutex_;
  std::optional<CachedMediaConn> cache_;
  std::shared_ptr<Attempt> slot_;
  std::atomic<std::uint64_t> refreshes_{0};
};

}  // namespace orvalis::media
