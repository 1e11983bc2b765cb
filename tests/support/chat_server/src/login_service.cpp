#include "velmora_test/chat_server/login_service.h"

#include <tuple>

namespace velmora_test::chat_server {

namespace {

Address address_of(const std::string& text) {
  const auto at = text.find('@');
  if (at == std::string::npos) return Address{{}, text};
  return Address{text.substr(0, at), text.substr(at + 1)};
}

}  // namespace

void LoginService::set_props(std::vector<std::pair<std::string, std::string>> props, std::string hash) {
  std::lock_guard lock(mu_);
  props_ = std::move(props);
  hash_ = std::move(hash);
}

void LoginService::set_delta(std::vector<std::pair<std::string, std::string>> delta) {
  std::lock_guard lock(mu_);
  delta_ = std::move(delta);
}

void LoginService::set_blocklist(std::vector<std::string> jids) {
  std::lock_guard lock(mu_);
  blocklist_ = std::move(jids);
}

void LoginService::set_privacy(std::vector<std::pair<std::string, std::string>> settings) {
  std::lock_guard lock(mu_);
  privacy_ = std::move(settings);
}

void LoginService::refuse(std::string xmlns, int n, std::uint16_t code) {
  std::lock_guard lock(mu_);
  refusals_.emplace_back(std::move(xmlns), n, code);
}

void LoginService::set_offline_marker(bool on) {
  std::lock_guard lock(mu_);
  offline_marker_ = on;
}

std::vector<LoginQuery> LoginService::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

bool LoginService::wait_queries(std::size_t n, Millis limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return queries_.size() >= n; });
}

bool LoginService::answer(Exchange& exchange, const Node& stanza) {
  if (stanza.tag != "iq") return false;
  const auto xmlns = stanza.attr_text("xmlns").value_or("");
  const auto type = stanza.attr_text("type").value_or("");
  // The key-bundle digest nobody else answered: a reply without one, which the client skips quietly
  // (digest_service.h answers it for real).
  if (xmlns == "encrypt" && type == "get" && stanza.child("digest") != nullptr) {
    (void)exchange.send(iq_result(stanza));
    return true;
  }
  const bool known = (xmlns == "passive" && type == "set") ||
                     ((xmlns == "abt" || xmlns == "blocklist" || xmlns == "privacy") && type == "get");
  if (!known) return false;
  const auto* children = stanza.children();
  const Node* first = children != nullptr && !children->empty() ? &children->front() : nullptr;

  std::unique_lock lock(mu_);
  LoginQuery record{exchange.connection_id(), xmlns, {}};
  if (xmlns == "passive" && first != nullptr) record.detail = first->tag;
  if (xmlns == "abt" && first != nullptr) record.detail = first->attr_text("hash").value_or("");
  queries_.push_back(record);
  cv_.notify_all();
  for (auto& [ns, left, code] : refusals_) {
    if (ns != xmlns || left <= 0) continue;
    --left;
    const auto error_code = code;
    lock.unlock();
    (void)exchange.send(iq_error(stanza, error_code, "refused"));
    return true;
  }

  Node reply;
  bool marker = false;
  if (xmlns == "passive") {
    reply = iq_result(stanza);
    marker = offline_marker_;
  } else if (xmlns == "abt") {
    const bool delta = !record.detail.empty() && record.detail == hash_;
    Node::Children props;
    for (const auto& [code, value] : delta ? delta_ : props_)
      props.emplace_back("prop",
                         std::vector<std::pair<std::string, Value>>{{"config_code", code}, {"config_value", value}});
    std::vector<std::pair<std::string, Value>> attrs{{"ab_key", std::string("k1")}, {"hash", hash_}};
    if (delta) attrs.emplace_back("delta_update", std::string("true"));
    reply = iq_result(stanza, Node::Children{Node("props", std::move(attrs), std::move(props))});
  } else if (xmlns == "blocklist") {
    Node::Children items;
    for (const auto& jid : blocklist_)
      items.emplace_back("item", std::vector<std::pair<std::string, Value>>{{"jid", address_of(jid)}});
    reply = iq_result(stanza, Node::Children{Node("list", {}, std::move(items))});
  } else {
    Node::Children categories;
    for (const auto& [name, value] : privacy_)
      categories.emplace_back("category", std::vector<std::pair<std::string, Value>>{{"name", name}, {"value", value}});
    reply = iq_result(stanza, Node::Children{Node("privacy", {}, std::move(categories))});
  }
  lock.unlock();
  (void)exchange.send(reply);
  // The backlog ends after the switch to active; a marker the test already sent makes this one moot.
  if (marker) (void)exchange.send(Node("ib", {}, Node::Children{Node("offline", {{"count", std::string("0")}})}));
  return true;
}

}  // namespace velmora_test::chat_server
