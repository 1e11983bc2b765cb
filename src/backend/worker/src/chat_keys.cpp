// Chat keys: the normalised text form of an address under which the archive keys a chat; the labels the
// window shows for keys and senders; a stored message made ready for the window.
#include <algorithm>
#include <charconv>

#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "worker/internal/classify.h"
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

bool is_phone_key(std::string_view key) {
  if (key_server(key) != "s.whatsapp.net") return false;
  const auto user = key_user(key);
  return !user.empty() && std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int chat_key_class(std::string_view key) {
  const auto server = key_server(key);
  if (server == "g.us") return 1;
  if (server == "newsletter" || server == "broadcast") return 2;
  return 0;
}

std::string fallback_label_for_key(std::string_view key) {
  if (is_phone_key(key)) return format_phone_number(key_user(key));
  if (chat_key_class(key) == 1) return {};
  return std::string(key_user(key));
}

std::string display_name_for_key(const Worker& w, std::string_view key, std::optional<std::string_view> push_name) {
  if (key == own_chat_key(w)) return "You";
  const auto contact = w.contacts.find(std::string(key));
  if (contact != w.contacts.end() && contact->second.full_name && !contact->second.full_name->empty())
    return *contact->second.full_name;
  if (is_phone_key(key)) return format_phone_number(key_user(key));
  if (push_name && !push_name->empty()) return "~" + std::string(*push_name);
  if (contact != w.contacts.end()) {
    if (contact->second.push_name && !contact->second.push_name->empty()) return "~" + *contact->second.push_name;
    return fallback_label_for_key(key);
  }
  return fallback_label_for_key(key);
}

std::string chat_title(const Worker& w, std::string_view key, std::optional<std::string_view> hint) {
  return display_name_for_key(w, key, hint);
}

std::optional<std::string> sender_label(const Worker& w, std::string_view key) {
  if (is_own_address(w, key) || key == own_chat_key(w)) return "You";
  if (const auto c = w.contacts.find(std::string(key)); c != w.contacts.end()) {
    if (c->second.full_name && !c->second.full_name->empty()) return *c->second.full_name;
    if (c->second.push_name && !c->second.push_name->empty()) return "~" + *c->second.push_name;
  }
  if (is_phone_key(key)) return format_phone_number(key_user(key));
  return std::nullopt;
}

std::string rewrite_lid_mentions(const Worker& w, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    out += text[i];
    if (text[i] != '@') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    const std::string digits(text.substr(i + 1, j - i - 1));
    const auto mapped = digits.empty() ? w.lid_to_pn.end() : w.lid_to_pn.find(digits);
    out += mapped != w.lid_to_pn.end() ? mapped->second : digits;
    i = j;
  }
  return out;
}

void prepare_message_for_view(const Worker& w, archive::StoredMessage& m) {
  if (m.quoted) {
    auto& q = *m.quoted;
    if (q.chat) q.chat = chat_key_for_text(w, *q.chat);
    if (!q.sender.empty()) {
      q.sender = chat_key_for_text(w, q.sender);
      if (auto label = sender_label(w, q.sender)) q.sender_name = std::move(label);
    }
    q.summary = rewrite_lid_mentions(w, q.summary);
    for (auto& mention : q.mentions) mention.id = chat_key_for_text(w, mention.id);
  }
  for (auto& mention : m.mentions) mention.id = chat_key_for_text(w, mention.id);
}

std::optional<std::uint32_t> default_ephemeral_expiration(Worker& w) {
  auto v = w.archive.meta("default_ephemeral_expiration");
  if (!v || !*v) return std::nullopt;
  std::string_view text = **v;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 32>> message_secret_of_raw(std::span<const std::uint8_t> raw) {
  auto decoded = message_schema::Message::decode(raw);
  if (!decoded) return std::nullopt;
  const message_schema::Message* inner = unwrap_message(*decoded, false);
  const message_schema::MessageContextInfo* ctx = decoded->message_context_info.get();
  if (!ctx && inner) ctx = inner->message_context_info.get();
  if (!ctx || !ctx->message_secret || ctx->message_secret->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(ctx->message_secret->begin(), ctx->message_secret->end(), out.begin());
  return out;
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
