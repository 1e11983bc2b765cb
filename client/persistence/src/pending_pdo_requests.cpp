#include "orvalis/persistence/pending_pdo_requests.h"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <utility>

namespace orvalis::persistence {

using zadazi::runtime::Task;

namespace {

constexpr std::size_t kKeysLookedAt = 2;

void consider(const SharedPdoRequest& candidate, const PdoRequestMatch& matches, SharedPdoRequest& best) {
  if (!candidate || !matches(*candidate)) return;
  if (!best || candidate->sequence > best->sequence) best = candidate;
}

}  // namespace

std::string pdo_request_key(std::string_view message_id, std::string_view chat) {
  // Every candidate found under a key is matched against the response again, so an odd id cannot misfile one.
  std::string key;
  key.reserve(message_id.size() + 1 + chat.size());
  key.append(message_id).push_back('\x1f');
  key.append(chat);
  return key;
}

PendingPdoRequests::PendingPdoRequests(zadazi::runtime::Runtime& runtime, PendingPdoSettings settings)
    : lookup_by_chat_(settings.lookup_by_chat),
      requests_(runtime, std::move(settings.requests)),
      chats_(runtime, std::move(settings.chats)) {}

Task<void> PendingPdoRequests::add(SharedPdoRequest request) {
  const std::string key = request->key;
  const std::string chat = request->chat;
  co_await requests_.insert(key, request);
  auto listed = co_await chats_.get(chat);
  auto next = std::make_shared<std::vector<SharedPdoRequest>>();
  if (listed && *listed) {
    // Retired requests are not carried over.
    for (const auto& r : **listed)
      if (r->pending.load()) next->push_back(r);
  }
  next->push_back(std::move(request));
  std::shared_ptr<const std::vector<SharedPdoRequest>> shared = std::move(next);
  co_await chats_.insert(chat, std::move(shared));
}

Task<SharedPdoRequest> PendingPdoRequests::find_pending_pdo_request(SharedPdoRequest named,
                                                                    std::vector<std::string> keys, std::string chat,
                                                                    PdoRequestMatch matches) {
  SharedPdoRequest best;
  consider(named, matches, best);
  keys.resize(std::min(keys.size(), kKeysLookedAt));
  for (const auto& key : keys) {
    auto hit = co_await requests_.get(key);
    if (hit) consider(*hit, matches, best);
  }
  if (lookup_by_chat_) {
    auto listed = co_await chats_.get(chat);
    if (listed && *listed) {
      for (const auto& r : **listed) {
        if (!r->pending.load()) continue;
        // The entry itself may have expired while the chat's index lives on.
        auto live = co_await requests_.get(r->key);
        if (live && *live == r) consider(r, matches, best);
      }
    }
  }
  co_return best;
}

}  // namespace orvalis::persistence
