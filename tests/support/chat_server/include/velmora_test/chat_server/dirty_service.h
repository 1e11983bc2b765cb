// The service's answer to the client's clean request for a dirty bit (<iq type=set
// xmlns=urn:xmpp:whatsapp:dirty><clean type= [timestamp=]/></iq>): a plain result, with every clean child
// recorded in arrival order so tests can see what the client cleaned. Install once per server; thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/script.h"
#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

struct CleanRequest {
  std::uint64_t connection = 0;
  std::optional<std::string> type;
  std::optional<std::string> timestamp;
};

class DirtyService : public std::enable_shared_from_this<DirtyService> {
 public:
  void install(ChatServer& server) {
    std::weak_ptr<DirtyService> self = weak_from_this();
    server.add_handler(match_iq("set", "urn:xmpp:whatsapp:dirty"), [self](Exchange& x, const Node& request) {
      auto service = self.lock();
      if (!service) return Handled::PassOn;
      service->record(x.connection_id(), request);
      x.send(iq_result(request));
      return Handled::Consumed;
    });
  }

  [[nodiscard]] std::vector<CleanRequest> cleans() const {
    std::lock_guard lock(mutex_);
    return cleans_;
  }
  [[nodiscard]] bool wait_cleans(std::size_t n, Millis limit) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return cleans_.size() >= n; });
  }

 private:
  void record(std::uint64_t connection, const Node& request) {
    std::lock_guard lock(mutex_);
    if (const auto* children = request.children()) {
      for (const auto& child : *children)
        if (child.tag == "clean") cleans_.push_back({connection, child.attr_text("type"), child.attr_text("timestamp")});
    }
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<CleanRequest> cleans_;
};

}  // namespace velmora_test::chat_server
