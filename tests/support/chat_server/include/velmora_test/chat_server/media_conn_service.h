// The service's answer to the media-connection query (<iq type=set xmlns=w:m><media_conn/></iq>): the hosts
// and auth token that media transfers use, with their lifetimes. Counts the queries so tests can see a
// cached connection reused and a rejected one refreshed. Install once per server; thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/script.h"
#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

class MediaConnService : public std::enable_shared_from_this<MediaConnService> {
 public:
  MediaConnService(std::vector<std::string> hosts, std::string auth, std::uint64_t ttl = 300)
      : hosts_(std::move(hosts)), auth_(std::move(auth)), ttl_(ttl) {}

  [[nodiscard]] int queries() const { return queries_.load(); }
  void set_auth(std::string auth) {
    std::lock_guard lock(mutex_);
    auth_ = std::move(auth);
  }

  void install(ChatServer& server) {
    std::weak_ptr<MediaConnService> self = weak_from_this();
    server.add_handler(match_iq("set", "w:m"), [self](Exchange& x, const Node& request) {
      auto service = self.lock();
      if (!service) return Handled::PassOn;
      x.send(service->answer(request));
      return Handled::Consumed;
    });
  }

  [[nodiscard]] Node answer(const Node& request) {
    ++queries_;
    std::lock_guard lock(mutex_);
    Node::Children hosts;
    for (const auto& h : hosts_) hosts.push_back(Node("host", {{"hostname", h}}));
    const std::string ttl = std::to_string(ttl_);
    return iq_result(request, Node::Children{Node("media_conn", {{"auth", auth_}, {"ttl", ttl}, {"auth_ttl", ttl}},
                                                  std::move(hosts))});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> hosts_;
  std::string auth_;
  std::uint64_t ttl_;
  std::atomic<int> queries_{0};
};

}  // namespace velmora_test::chat_server
