#include "orvalis/client/address_matching.h"

#include <charconv>

#include "message_schema/common.schema.h"
#include "message_schema/web_message_info.schema.h"
#include "orvalis/persistence/device_accessors.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::client {

using zadazi::binary::Jid;
using zadazi::binary::JidParts;
using zadazi::binary::JidServer;

namespace {

// Consumes `sep` and the decimal form of `value` at the front of `rest`.
bool consume_number(std::string_view& rest, char sep, unsigned value) noexcept {
  if (rest.empty() || rest.front() != sep) return false;
  rest.remove_prefix(1);
  char digits[8];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  const std::string_view want(digits, static_cast<std::size_t>(end - digits));
  if (ec != std::errc{} || !rest.starts_with(want)) return false;
  rest.remove_prefix(want.size());
  return true;
}

}  // namespace

bool jid_equals_str(const JidParts& jid, std::string_view text) noexcept {
  const std::string_view domain = zadazi::binary::jid_server_name(jid.server);
  if (jid.user.empty()) return text == domain;
  if (!text.starts_with(jid.user)) return false;
  std::string_view rest = text.substr(jid.user.size());
  if (!zadazi::binary::is_agent_free(jid.server) && jid.agent != 0 && !consume_number(rest, '.', jid.agent))
    return false;
  if (jid.device != 0 && !consume_number(rest, ':', jid.device)) return false;
  if (rest.empty() || rest.front() != '@') return false;
  return rest.substr(1) == domain;
}

bool jid_equals_str(const Jid& jid, std::string_view text) noexcept { return jid_equals_str(jid.parts(), text); }

bool NodeFilter::matches(const zadazi::binary::Node& node) const noexcept {
  if (node.tag.view() != tag) return false;
  for (const auto& req : requirements) {
    const auto* value = node.attr(req.name);
    if (!req.value) {
      if (value != nullptr) return false;
      continue;
    }
    if (value == nullptr) return false;
    const bool equal =
        value->is_text() ? value->text_view() == *req.value : jid_equals_str(value->jid_parts(), *req.value);
    if (!equal) return false;
  }
  return true;
}

zadazi::binary::NodeBuilder attr_from_text(zadazi::binary::NodeBuilder builder, const Jid& from) {
  builder.attr_string_core("from", from.to_string());
  return builder;
}

bool is_status_chat(const Jid& chat) noexcept { return zadazi::stanza::is_status_broadcast(chat); }

bool is_expired_status(const Jid& chat, std::chrono::sys_time<std::chrono::nanoseconds> timestamp,
                       std::int64_t now_ms) {
  if (!is_status_chat(chat)) return false;
  // Milliseconds to nanoseconds overflows past the year 2262; compare in wider arithmetic.
  const __int128 now_ns = static_cast<__int128>(now_ms) * 1'000'000;
  const __int128 age = now_ns - timestamp.time_since_epoch().count();
  return age > static_cast<__int128>(86'400) * 1'000'000'000;
}

std::optional<std::string> pdo_message_sender(const persistence::PersistenceManager& persistence,
                                              const message_schema::WebMessageInfo& record) {
  if (!record.key) return std::nullopt;
  const auto& key = *record.key;
  if (key.participant) return *key.participant;
  if (!key.remote_jid) return std::nullopt;
  const auto chat = zadazi::binary::parse_jid(*key.remote_jid);
  if (!chat) return std::nullopt;
  if (chat->server != JidServer::Group && !is_status_chat(*chat)) return std::nullopt;
  if (key.from_me.value_or(false)) {
    if (record.own_sender_jid) return *record.own_sender_jid;
    const auto pn = persistence::own_pn(persistence);
    if (!pn) return std::nullopt;
    return pn->to_string();
  }
  return record.participant;
}

}  // namespace orvalis::client
