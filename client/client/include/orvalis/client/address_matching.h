// Address and stanza matching without building throw-away text: an address against its text form, a
// stanza against a tag-and-attribute filter (the sent-stanza waiters), the `from` attribute in text form,
// the sender of a message record the phone sent back, and removal of a map entry only while it still
// holds a given shared value.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace message_schema {
struct WebMessageInfo;
}
namespace orvalis::persistence {
class PersistenceManager;
}

namespace orvalis::client {

// True when `text` is exactly the text form of `jid` (user, ".agent" where the server carries one,
// ":device" when not 0, "@" and the server's domain; the domain alone for an empty user).
[[nodiscard]] bool jid_equals_str(const zadazi::binary::Jid& jid, std::string_view text) noexcept;
[[nodiscard]] bool jid_equals_str(const zadazi::binary::JidParts& jid, std::string_view text) noexcept;

// A tag and attribute requirements: a requirement without a value asks for the attribute to be absent.
struct NodeFilter {
  struct Requirement {
    std::string name;
    std::optional<std::string> value;
  };
  std::string tag;
  std::vector<Requirement> requirements;

  [[nodiscard]] bool matches(const zadazi::binary::Node& node) const noexcept;
};

// Appends the attribute `from` with the address's text form.
[[nodiscard]] zadazi::binary::NodeBuilder attr_from_text(zadazi::binary::NodeBuilder builder,
                                                         const zadazi::binary::Jid& from);

// The sender of a message record from a peer-data response: the key's participant; for a group or the
// status broadcast, the record's own-sender field or the own phone number when sent by us, else the
// record's participant; nothing otherwise (the caller then uses the chat itself).
[[nodiscard]] std::optional<std::string> pdo_message_sender(const persistence::PersistenceManager& persistence,
                                                            const message_schema::WebMessageInfo& record);

// The status broadcast chat: "status" on the broadcast server.
[[nodiscard]] bool is_status_chat(const zadazi::binary::Jid& chat) noexcept;

// A status update older than a day (exactly a day is not): such updates are no longer shown.
[[nodiscard]] bool is_expired_status(const zadazi::binary::Jid& chat,
                                     std::chrono::sys_time<std::chrono::nanoseconds> timestamp, std::int64_t now_ms);

// Removes the entry of `jid` only while it still holds `value` (by identity): a newer value stays.
template <class V>
void remove_if_current(
    std::unordered_map<zadazi::binary::Jid, std::shared_ptr<V>, zadazi::binary::JidHash, zadazi::binary::JidEqual>& map,
    const zadazi::binary::Jid& jid, const std::shared_ptr<V>& value) {
  const auto it = map.find(jid);
  if (it == map.end() || it->second != value) return;
  map.erase(it);
}

}  // namespace orvalis::client
