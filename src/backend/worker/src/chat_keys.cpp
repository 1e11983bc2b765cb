// Chat keys: the normalised text form of an address under which the archive keys a chat, and titles.
#include "worker/internal/worker.h"
#include "zadazi/binary/jid.h"
#include "zadazi/stanza/message_info.h"

namespace velmora::backend::worker {

namespace bin = zadazi::binary;

namespace {
// "+1 555 123 4567"-like display of a phone number: a plus and the digits in groups of three from the left,
// the last group of four.
std::string format_phone_number(std::string_view digits) {
  if (digits.size() < 7) return "+" + std::string(digits);
  std::string out = "+";
  const std::size_t tail = 4;
  const std::size_t head = digits.size() - tail;
  std::size_t first = head % 3 == 0 ? 3 : head % 3;
  out.append(digits.substr(0, first));
  for (std::size_t i = first; i < head; i += 3) {
    out += ' ';
    out.append(digits.substr(i, 3));
  }
  out += ' ';
  out.append(digits.substr(head));
  return out;
}
}  // namespace

std::string_view key_user(std::string_view key) {
  const auto at = key.find('@');
  return at == std::string_view::npos ? key : key.substr(0, at);
}
std::string_view key_server(std::string_view key) {
  const auto at = key.rfind('@');
  return at == std::string_view::npos ? std::string_view() : key.substr(at + 1);
}

std::string own_chat_key(const Worker& w) {
  if (w.me_pn) return *w.me_pn;
  if (w.me_lid) return *w.me_lid;
  return "me";
}

bool is_own_address(const Worker& w, std::string_view key) {
  return (w.me_pn && *w.me_pn == key) || (w.me_lid && *w.me_lid == key);
}

std::string chat_key_for_jid(const Worker& w, const bin::Jid& jid) {
  bin::Jid plain = jid.to_non_ad();
  if (plain.server == bin::JidServer::Lid) {
    if (auto it = w.lid_to_pn.find(std::string(plain.user.view())); it != w.lid_to_pn.end())
      plain = bin::Jid(it->second, bin::JidServer::Pn, 0, 0);
  }
  std::string key = plain.to_string();
  if (is_own_address(w, key)) return own_chat_key(w);
  return key;
}

std::string chat_key_for_text(const Worker& w, std::string_view text) {
  auto parsed = bin::parse_jid(text);
  if (!parsed) return std::string(text);
  return chat_key_for_jid(w, *parsed);
}

std::optional<std::string> chat_key_for_info(Worker& w, const zadazi::stanza::MessageInfo& info) {
  if (info.chat.server == bin::JidServer::Broadcast && info.chat.user.view() != "status") {
    if (!info.is_from_me) {
      const std::string sender = chat_key_for_jid(w, info.sender_alt ? *info.sender_alt : info.sender);
      if (auto parsed = bin::parse_jid(sender);
          parsed && (parsed->server == bin::JidServer::Pn || parsed->server == bin::JidServer::Lid))
        return sender;
    }
    auto found = w.archive.chat_for_broadcast_message(info.chat.to_non_ad_string(), info.id.view());
    if (!found || !*found) return std::nullopt;
    return **found;
  }
  return chat_key_for_jid(w, info.chat);
}

std::string chat_title(const Worker& w, std::string_view key, std::optional<std::string_view> hint) {
  if (key == own_chat_key(w)) return "You";
  const auto contact = w.contacts.find(std::string(key));
  if (contact != w.contacts.end() && contact->second.full_name && !contact->second.full_name->empty())
    return *contact->second.full_name;
  if (key_server(key) == "s.whatsapp.net") return format_phone_number(key_user(key));
  if (hint && !hint->empty()) return "~" + std::string(*hint);
  if (contact != w.contacts.end() && contact->second.push_name && !contact->second.push_name->empty())
    return "~" + *contact->second.push_name;
  return std::string(key_user(key));
}

std::vector<content::MentionRef> mention_refs_from_texts(const Worker& w, const std::vector<std::string>& texts) {
  std::vector<content::MentionRef> out;
  for (const auto& text : texts) {
    if (text == "mention-all") {
      out.push_back(content::MentionRef{"all", "mention-all"});
      continue;
    }
    const std::string_view user = key_user(text);
    if (user.empty()) continue;
    out.push_back(content::MentionRef{std::string(user), chat_key_for_text(w, text)});
  }
  return out;
}

}  // namespace velmora::backend::worker
