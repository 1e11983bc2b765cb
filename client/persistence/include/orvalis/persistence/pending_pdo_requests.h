// The placeholder-resend requests the client has outstanding with its primary device, so that a response can
// find the request it answers: by the reference the response names, by up to two request keys, and (when
// the client allows it) by the chat. Among the requests that match the response the newest wins. Expired
// entries are never returned; every look-up follows the cache's read rule.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/store/portable_cache.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::persistence {

struct PendingPdoRequest {
  std::string key;         // the request key it is filed under (pdo_request_key)
  std::string request_id;  // the id of the request stanza that asked
  std::string chat;        // the chat of the message asked for
  std::string message_id;
  std::uint64_t sequence = 0;  // newer requests carry higher numbers
  std::int64_t sent_at_ms = 0;
  std::atomic<bool> pending{true};  // cleared when a response retired it
};

using SharedPdoRequest = std::shared_ptr<PendingPdoRequest>;

// The key a placeholder-resend request is filed under: the message asked for and the chat it was asked in.
[[nodiscard]] std::string pdo_request_key(std::string_view message_id, std::string_view chat);
// Whether a candidate answers the response at hand (by message key and chat).
using PdoRequestMatch = std::function<bool(const PendingPdoRequest&)>;

struct PendingPdoSettings {
  bool lookup_by_chat = true;
  zadazi::store::PortableCacheSettings<SharedPdoRequest> requests;
  zadazi::store::PortableCacheSettings<std::shared_ptr<const std::vector<SharedPdoRequest>>> chats;
};

class PendingPdoRequests {
 public:
  PendingPdoRequests(zadazi::runtime::Runtime& runtime, PendingPdoSettings settings);

  // Files a request under its key and in its chat's index.
  [[nodiscard]] zadazi::runtime::Task<void> add(SharedPdoRequest request);

  // The newest request among the named one, those under `keys` (at most two are looked at) and, with
  // look-up by chat, the chat's still pending ones, that `matches`; none when no candidate matches.
  [[nodiscard]] zadazi::runtime::Task<SharedPdoRequest> find_pending_pdo_request(SharedPdoRequest named,
                                                                                 std::vector<std::string> keys,
                                                                                 std::string chat,
                                                                                 PdoRequestMatch matches);

 private:
  bool lookup_by_chat_;
  zadazi::store::PortableCache<std::string, SharedPdoRequest> requests_;
  zadazi::store::PortableCache<std::string, std::shared_ptr<const std::vector<SharedPdoRequest>>> chats_;
};

}  // namespace orvalis::persistence
