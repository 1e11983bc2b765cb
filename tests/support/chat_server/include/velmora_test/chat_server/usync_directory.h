// The service's answer to device-list user-sync queries: a directory of accounts (by phone-number user)
// with their devices, the signed key-index list their primary published (bytes as given: the phone signs,
// the service only relays) and their LID. Each <user jid> of a query gets its <devices> and, when known,
// its <lid>; unknown users are left out of the answer. Install once per server; thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/script.h"
#include "velmora_test/chat_server/stanza.h"
#include "zadazi/base/service_values.h"

namespace velmora_test::chat_server {

struct UsyncDevice {
  std::uint16_t id = 0;
  std::optional<std::uint32_t> key_index;
  bool hosted = false;
};

struct UsyncAccount {
  std::vector<UsyncDevice> devices;
  std::optional<Bytes> signed_key_index;
  std::optional<std::string> lid;  // LID user
};

class UsyncDirectory : public std::enable_shared_from_this<UsyncDirectory> {
 public:
  void set(const std::string& phone_user, UsyncAccount account) {
    std::lock_guard lock(mutex_);
    accounts_[phone_user] = std::move(account);
  }
  [[nodiscard]] int queries() const { return queries_.load(); }
  // The next `n` queries are refused with a server error (and not counted).
  void refuse_next(int n) { refusals_.store(n); }
  [[nodiscard]] int refusals_left() const { return refusals_.load(); }
  // Runs once on the server's thread before the next query is answered.
  void before_next_answer(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // The users of every query answered, in order, as "user@server" texts.
  [[nodiscard]] std::vector<std::vector<std::string>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  void install(ChatServer& server) {
    std::weak_ptr<UsyncDirectory> self = weak_from_this();
    server.add_handler(match_iq("get", "usync"), [self](Exchange& x, const Node& request) {
      auto directory = self.lock();
      if (!directory) return Handled::PassOn;
      int left = directory->refusals_.load();
      while (left > 0 && !directory->refusals_.compare_exchange_weak(left, left - 1)) {
      }
      if (left > 0) {
        x.send(iq_error(request, 500, "internal-server-error"));
        return Handled::Consumed;
      }
      std::function<void()> hook;
      {
        std::lock_guard lock(directory->mutex_);
        hook = std::exchange(directory->hook_, nullptr);
      }
      if (hook) hook();
      x.send(directory->answer(request));
      return Handled::Consumed;
    });
  }

  [[nodiscard]] Node answer(const Node& request) {
    ++queries_;
    std::lock_guard lock(mutex_);
    Node::Children users;
    std::vector<std::string> names;
    const Node* usync = request.child("usync");
    const Node* list = usync == nullptr ? nullptr : usync->child("list");
    if (list != nullptr && list->children() != nullptr) {
      for (const Node& u : *list->children()) {
        const Value* jid = u.attr("jid");
        const Address* address = jid == nullptr ? nullptr : std::get_if<Address>(jid);
        if (address == nullptr) continue;
        names.push_back(address->user + "@" + address->server);
        const UsyncAccount* account = find(*address);
        if (account == nullptr) continue;
        users.push_back(user_node(phone_user_of(*address), *account));
      }
    }
    asked_.push_back(std::move(names));
    return iq_result(request, Node::Children{Node("usync", {{"sid", request_sid(usync)}, {"mode", "query"}},
                                                  Node::Children{Node("result", {}, Node::Children{Node("devices")}),
                                                                 Node("list", {}, std::move(users))})});
  }

 private:
  static std::string request_sid(const Node* usync) {
    if (usync == nullptr) return {};
    return usync->attr_text("sid").value_or("");
  }

  std::function<void()> hook_;

  // Caller holds the mutex.
  std::string phone_user_of(const Address& a) const {
    if (a.server != "lid") return a.user;
    for (const auto& [pn, account] : accounts_)
      if (account.lid == a.user) return pn;
    return a.user;
  }
  const UsyncAccount* find(const Address& a) const {
    auto it = accounts_.find(phone_user_of(a));
    return it == accounts_.end() ? nullptr : &it->second;
  }

  static Node user_node(const std::string& phone_user, const UsyncAccount& account) {
    Node::Children devices;
    for (const auto& d : account.devices) {
      std::vector<std::pair<std::string, Value>> attrs{{"id", std::to_string(d.id)}};
      if (d.key_index) attrs.emplace_back("key-index", std::to_string(*d.key_index));
      if (d.hosted) attrs.emplace_back("is_hosted", std::string("true"));
      devices.emplace_back("device", std::move(attrs));
    }
    Node::Children proto{Node("device-list", {}, std::move(devices))};
    if (account.signed_key_index)
      proto.emplace_back("key-index-list",
                         std::vector<std::pair<std::string, Value>>{{"ts", std::string("1700000000")}},
                         *account.signed_key_index);
    Node::Children children{Node("devices", {}, std::move(proto))};
    if (account.lid)
      children.emplace_back("lid", std::vector<std::pair<std::string, Value>>{{"val", Address{*account.lid, "lid"}}});
    return Node("user", {{"jid", Address{phone_user, std::string(zadazi::base::service::kPnServer)}}},
                std::move(children));
  }

  mutable std::mutex mutex_;
  std::map<std::string, UsyncAccount> accounts_;
  std::atomic<int> queries_{0};
  std::atomic<int> refusals_{0};
  std::vector<std::vector<std::string>> asked_;
};

}  // namespace velmora_test::chat_server
