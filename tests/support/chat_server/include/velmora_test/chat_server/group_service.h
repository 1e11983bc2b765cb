// The service's answer to group info queries (<iq type=get xmlns=w:g2 to=group><query request=interactive
// [phash]/></iq>): the whole group, or an empty result ("not modified") when the query's participant hash
// matches the group's members. The hash is the service's own: "2:" and the base64 of the first six bytes of
// SHA-256 over the sorted "user.0:device@server" forms. Counts queries and remembers the hashes sent.
// Install once per server; thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/crypto.h"
#include "velmora_test/chat_server/script.h"
#include "velmora_test/chat_server/stanza.h"

namespace velmora_test::chat_server {

struct GroupMember {
  std::string user;
  std::string server;                       // "s.whatsapp.net" or "lid"
  std::optional<std::string> phone_number;  // "user@s.whatsapp.net", for LID members
};

struct GroupRecord {
  std::string id;  // the user part of the group's address
  bool lid_addressed = false;
  std::vector<GroupMember> members;
};

class GroupService : public std::enable_shared_from_this<GroupService> {
 public:
  void set(GroupRecord group) {
    std::lock_guard lock(mutex_);
    groups_[group.id] = std::move(group);
  }
  [[nodiscard]] int queries() const { return queries_.load(); }
  // Every later answer is "not modified", whatever the query's hash (a server that lost track of the group).
  void answer_not_modified(bool on) { not_modified_.store(on); }
  // The phash of every query answered, in order; empty for a query without one.
  [[nodiscard]] std::vector<std::string> hashes() const {
    std::lock_guard lock(mutex_);
    return hashes_;
  }

  [[nodiscard]] static std::string member_hash(const std::vector<GroupMember>& members) {
    std::vector<std::string> forms;
    for (const auto& m : members) forms.push_back(m.user + ".0:0@" + m.server);
    std::sort(forms.begin(), forms.end());
    std::string joined;
    for (const auto& f : forms) joined += f;
    const auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()));
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "2:";
    for (int i = 0; i < 6; i += 3) {
      const unsigned v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
      for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
    }
    return out;
  }

  void install(ChatServer& server) {
    std::weak_ptr<GroupService> self = weak_from_this();
    server.add_handler(match_iq("get", "w:g2"), [self](Exchange& x, const Node& request) {
      auto service = self.lock();
      if (!service) return Handled::PassOn;
      const Node* query = request.child("query");
      if (query == nullptr) return Handled::PassOn;
      x.send(service->answer(request, *query));
      return Handled::Consumed;
    });
  }

 private:
  Node answer(const Node& request, const Node& query) {
    ++queries_;
    std::lock_guard lock(mutex_);
    const std::string phash = query.attr_text("phash").value_or("");
    hashes_.push_back(phash);
    const Value* to = request.attr("to");
    const Address* address = to == nullptr ? nullptr : std::get_if<Address>(to);
    auto it = address == nullptr ? groups_.end() : groups_.find(address->user);
    if (it == groups_.end()) return iq_error(request, 404, "item-not-found");
    const GroupRecord& g = it->second;
    if (not_modified_.load() || (!phash.empty() && phash == member_hash(g.members))) return iq_result(request);
    Node::Children members;
    for (const auto& m : g.members) {
      Node p("participant", {{"jid", Address{m.user, m.server}}});
      if (m.phone_number) p.set("phone_number", *m.phone_number);
      members.push_back(std::move(p));
    }
    Node group("group",
               {{"id", g.id},
                {"subject", std::string("s")},
                {"creation", std::string("1700000000")},
                {"addressing_mode", std::string(g.lid_addressed ? "lid" : "pn")}},
               std::move(members));
    return iq_result(request, Node::Children{std::move(group)});
  }

  mutable std::mutex mutex_;
  std::map<std::string, GroupRecord> groups_;
  std::vector<std::string> hashes_;
  std::atomic<int> queries_{0};
  std::atomic<bool> not_modified_{false};
};

}  // namespace velmora_test::chat_server
