// The service's answers to what a client asks right after its login: the switch to active (followed by
// the end of the offline backlog when asked to), the server properties in full or as a
// delta against the hash the client sends, the block list and the privacy settings. It answers only what
// no handler consumed, so a test's own answer wins; every query is recorded in arrival order. A key-bundle
// digest request is answered without a digest and not recorded. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora_test/chat_server/script.h"
#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

struct LoginQuery {
  std::uint64_t connection = 0;
  std::string xmlns;   // "passive", "abt", "blocklist", "privacy"
  std::string detail;  // passive: the child's tag; abt: the hash sent, empty for none
};

class LoginService {
 public:
  [[nodiscard]] static std::shared_ptr<LoginService> create() { return std::make_shared<LoginService>(); }

  // The properties: a request without a hash, or with another one, gets them all with `hash`; a request
  // with the current hash gets `delta` (a delta answer) instead.
  void set_props(std::vector<std::pair<std::string, std::string>> props, std::string hash);
  void set_delta(std::vector<std::pair<std::string, std::string>> delta);
  void set_blocklist(std::vector<std::string> jids);
  // (category, value) pairs, in order.
  void set_privacy(std::vector<std::pair<std::string, std::string>> settings);
  // The next `n` queries of that namespace get an <error code>.
  void refuse(std::string xmlns, int n, std::uint16_t code);
  // Whether the passive answer is followed by <ib><offline count="0"/></ib> (off by default: most tests end
  // the backlog themselves).
  void set_offline_marker(bool on);

  [[nodiscard]] std::vector<LoginQuery> queries() const;
  [[nodiscard]] bool wait_queries(std::size_t n, Millis limit) const;

  // Answers the stanza when it is one of these queries; false otherwise.
  bool answer(Exchange& exchange, const Node& stanza);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> props_;
  std::vector<std::pair<std::string, std::string>> delta_;
  std::string hash_ = "h0";
  std::vector<std::string> blocklist_;
  std::vector<std::pair<std::string, std::string>> privacy_{{"readreceipts", "all"}, {"last", "all"}};
  std::vector<std::tuple<std::string, int, std::uint16_t>> refusals_;
  bool offline_marker_ = false;
  std::vector<LoginQuery> queries_;
};

}  // namespace velmora_test::chat_server
