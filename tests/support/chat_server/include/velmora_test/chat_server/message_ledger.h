// The service's side of message delivery: every message stanza it delivers is kept under its id until the
// client answers it. It records, per id, the acknowledgements, nacks (acks with "error") and receipts the
// client sent (a receipt's <list> answers each of its ids), and delivers again, marked "offline", whatever
// was answered by nothing but a retry receipt or not at all, as the real service does on the next
// connection. Install once per server; thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora_test/chat_server/script.h"
#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

class ChatServer;
class Connection;

class MessageLedger : public std::enable_shared_from_this<MessageLedger> {
 public:
  struct Answers {
    std::vector<Node> acks;              // acknowledgements without an error
    std::vector<Node> nacks;             // acknowledgements with an error
    std::vector<Node> receipts;          // delivery and other receipts, retry receipts among them
    [[nodiscard]] bool settled() const;  // an ack, a nack or a receipt other than a retry
    [[nodiscard]] std::size_t retries() const;
  };

  void install(ChatServer& server);

  // Sends the stanza on the connection and keeps it until it is settled.
  StepResult deliver(Connection& connection, const Node& stanza);
  // Every kept stanza not yet settled, sent again with "offline" on `connection`; how many.
  std::size_t redeliver(Connection& connection);

  [[nodiscard]] Answers answers(const std::string& id) const;
  // Waits until the id is settled (or, with `retry`, has a retry receipt); false when the limit passed.
  [[nodiscard]] bool wait_settled(const std::string& id, Millis limit) const;
  [[nodiscard]] bool wait_retry(const std::string& id, Millis limit) const;
  // Waits until the id has at least `count` retry receipts.
  [[nodiscard]] bool wait_retries(const std::string& id, std::size_t count, Millis limit) const;
  [[nodiscard]] std::vector<std::string> unsettled() const;

 private:
  void note(const Node& stanza);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Node> kept_;
  std::map<std::string, Answers> answers_;
};

}  // namespace velmora_test::chat_server
