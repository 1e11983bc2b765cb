#include "velmora_test/chat_server/message_ledger.h"

#include <algorithm>

#include "velmora_test/chat_server/chat_server.h"

namespace velmora_test::chat_server {

bool MessageLedger::Answers::settled() const { return !acks.empty() || !nacks.empty() || receipts.size() > retries(); }

std::size_t MessageLedger::Answers::retries() const {
  return static_cast<std::size_t>(
      std::count_if(receipts.begin(), receipts.end(), [](const Node& r) { return r.attr_text("type") == "retry"; }));
}

void MessageLedger::install(ChatServer& server) {
  std::weak_ptr<MessageLedger> weak = shared_from_this();
  auto handler = [weak](Exchange&, const Node& node) {
    if (auto self = weak.lock()) self->note(node);
    return Handled::PassOn;
  };
  server.add_handler(match("ack"), handler);
  server.add_handler(match("receipt"), handler);
}

void MessageLedger::note(const Node& stanza) {
  std::vector<std::string> ids;
  if (auto id = stanza.attr_text("id")) ids.push_back(*id);
  if (stanza.tag == "receipt") {
    if (const Node* list = stanza.child("list"); list != nullptr && list->children() != nullptr) {
      for (const Node& item : *list->children())
        if (auto id = item.attr_text("id")) ids.push_back(*id);
    }
  }
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) {
    auto& a = answers_[id];
    if (stanza.tag == "receipt") {
      a.receipts.push_back(stanza);
    } else if (stanza.attr("error") != nullptr) {
      a.nacks.push_back(stanza);
    } else {
      a.acks.push_back(stanza);
    }
  }
  changed_.notify_all();
}

StepResult MessageLedger::deliver(Connection& connection, const Node& stanza) {
  if (auto id = stanza.attr_text("id")) {
    std::lock_guard lock(mutex_);
    kept_[*id] = stanza;
  }
  return connection.send(stanza);
}

std::size_t MessageLedger::redeliver(Connection& connection) {
  std::vector<Node> again;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, stanza] : kept_) {
      auto it = answers_.find(id);
      if (it != answers_.end() && it->second.settled()) continue;
      Node copy = stanza;
      copy.set("offline", std::string("1"));
      again.push_back(std::move(copy));
    }
  }
  for (const auto& stanza : again) (void)connection.send(stanza);
  return again.size();
}

MessageLedger::Answers MessageLedger::answers(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(id);
  return it == answers_.end() ? Answers{} : it->second;
}

bool MessageLedger::wait_settled(const std::string& id, Millis limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    auto it = answers_.find(id);
    return it != answers_.end() && it->second.settled();
  });
}

bool MessageLedger::wait_retry(const std::string& id, Millis limit) const { return wait_retries(id, 1, limit); }

bool MessageLedger::wait_retries(const std::string& id, std::size_t count, Millis limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    auto it = answers_.find(id);
    return it != answers_.end() && it->second.retries() >= count;
  });
}

std::vector<std::string> MessageLedger::unsettled() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, stanza] : kept_) {
    auto it = answers_.find(id);
    if (it == answers_.end() || !it->second.settled()) out.push_back(id);
  }
  return out;
}

}  // namespace velmora_test::chat_server
