#include "orvalis/appstate/log_privacy.h"

#include <fmt/format.h>
#include <platform/log/log.h>
#include <zadazi/appstate/patch_name.h>
#include <zadazi/appstate/summary.h>
#include <zadazi/crypto/digest.h>
#include <zadazi/crypto/random.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "message_schema/sync_action.schema.h"
#include "orvalis/appstate/apply.h"

namespace orvalis::appstate {

namespace {

const std::array<std::uint8_t, 32>& digest_key() {
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    zadazi::crypto::thread_rng_fill(k);
    return k;
  }();
  return key;
}

std::string server_form(zadazi::binary::JidServer server) {
  return "\u2026@" + std::string(zadazi::binary::jid_server_name(server));
}

}  // namespace

std::string redacted_jid(const zadazi::binary::Jid& jid) { return server_form(jid.server); }

std::string keyed_hex_digest(std::string_view text) {
  const auto tag =
      zadazi::crypto::hmac_sha256(digest_key(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  std::string out = "id#";
  for (std::size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", tag[i]);
  return out;
}

std::string redacted_jid_text(std::string_view text) {
  if (text == "0") return "0";
  if (const auto parsed = zadazi::binary::Jid::parse_inline(text)) return server_form(parsed->server);
  return keyed_hex_digest(text);
}

namespace {

bool bad_char(char32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f || c == 0x2028 ||
         c == 0x2029 || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x206f);
}

// Replaces the characters that could reorder or break a log line with U+FFFD; invalid UTF-8 too.
std::string sanitize(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    char32_t c = n == 1 ? b : (b & (0x7f >> n));
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<unsigned char>(text[i + k]);
      if ((cb >> 6) != 2) ok = false;
      c = (c << 6) | (cb & 0x3f);
    }
    if (!ok) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    if (bad_char(c)) {
      out += "\uFFFD";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string app_state_action_log_name(std::string_view name, const MutationOutcome& outcome) {
  if (name.empty()) return "<no-command>";
  if (outcome.kind == MutationOutcome::Kind::Unclaimed && !zadazi::appstate::is_known_action(name))
    return "unknown=" + keyed_hex_digest(name);
  return sanitize(name);
}

std::string MutationValueSummary::text() const {
  switch (kind) {
    case Kind::None:
      return {};
    case Kind::Flag:
      return fmt::format("{}={}", name, value);
    case Kind::FlagUntil:
      return fmt::format("{}={} until={}", name, value, until);
    case Kind::TwoFlags:
      return fmt::format("{}={} {}={}", name, value, second_name, second_value);
    case Kind::Count:
      break;
  }
  return fmt::format("{}={}", name, count);
}

namespace {
MutationValueSummary summary_of(MutationValueSummary::Kind kind, std::string_view name, bool value) {
  MutationValueSummary out;
  out.kind = kind;
  out.name = name;
  out.value = value;
  return out;
}
}  // namespace

MutationValueSummary describe_mutation_value(const zadazi::appstate::Mutation& m) {
  using K = MutationValueSummary::Kind;
  if (!m.value || m.index.empty()) return {};
  const auto& v = *m.value;
  const auto& a = m.index[0];
  const auto flag = [](std::string_view name, const std::optional<bool>& f) -> MutationValueSummary {
    if (!f) return {};
    return summary_of(K::Flag, name, *f);
  };
  const auto at = [&](std::size_t i, std::string_view text) { return m.index.size() > i && m.index[i] == text; };
  if (a == "pin" || a == "pin_v1") return v.pin_action ? flag("pinned", v.pin_action->pinned) : MutationValueSummary{};
  if (a == "mute") {
    if (!v.mute_action || !v.mute_action->muted) return {};
    if (v.mute_action->mute_end_timestamp) {
      auto out = summary_of(K::FlagUntil, "muted", *v.mute_action->muted);
      out.until = *v.mute_action->mute_end_timestamp;
      return out;
    }
    return flag("muted", v.mute_action->muted);
  }
  if (a == "star") return v.star_action ? flag("starred", v.star_action->starred) : MutationValueSummary{};
  if (a == "lock") return v.lock_chat_action ? flag("locked", v.lock_chat_action->locked) : MutationValueSummary{};
  if (a == "archive")
    return v.archive_chat_action ? flag("archived", v.archive_chat_action->archived) : MutationValueSummary{};
  if (a == "clearChat") {
    if (!v.clear_chat_action) return {};
    auto out = summary_of(K::TwoFlags, "delete_starred", at(2, "1"));
    out.second_name = "delete_media";
    out.second_value = at(3, "1");
    return out;
  }
  if (a == "deleteChat") {
    if (!v.delete_chat_action) return {};
    return summary_of(K::Flag, "delete_media", !at(2, "0"));
  }
  return {};
}

namespace {

std::string keyed_pair(std::string_view key, const std::vector<std::string>& index, std::size_t i) {
  return fmt::format("{}={}", key, keyed_hex_digest(index[i]));
}

// The target of the line: what the index names, never in clear.
std::string target_of(const std::vector<std::string>& index) {
  if (index.size() < 2) return {};
  const auto& a = index[0];
  const auto has = [&](std::size_t i) { return index.size() > i; };
  if (a == "star" || a == "deleteMessageForMe") {
    auto out = "chat=" + redacted_jid_text(index[1]);
    if (has(2)) out += " " + keyed_pair("msg", index, 2);
    return out;
  }
  if (a == "call_log") {
    auto out = "creator=" + redacted_jid_text(index[1]);
    if (has(2)) out += " " + keyed_pair("call", index, 2);
    return out;
  }
  if (a == "label_jid" || a == "label_message") {
    auto out = keyed_pair("label", index, 1);
    if (has(2)) out += " chat=" + redacted_jid_text(index[2]);
    if (a == "label_message" && has(3)) out += " " + keyed_pair("msg", index, 3);
    return out;
  }
  if (a == "label_edit") return keyed_pair("label", index, 1);
  if (a == "quick_reply") return keyed_pair("id", index, 1);
  if (a == "favoriteSticker" || a == "removeRecentSticker") return keyed_pair("filehash", index, 1);
  return "target=" + redacted_jid_text(index[1]);
}

}  // namespace

void log_app_state_mutation(const MutationLogContext& context, bool log_full_sync, std::string_view handler,
                            const zadazi::appstate::Mutation& m, const MutationOutcome& outcome,
                            const MutationValueSummary& summary) {
  constexpr std::string_view kTag = "Client/AppState";
  if (!context.collection) return;
  const auto level = log_full_sync ? platform::log::Level::Trace : platform::log::Level::Debug;
  if (!platform::log::level_admitted(level)) return;
  const std::string_view action = m.index.empty() ? std::string_view() : std::string_view(m.index[0]);
  std::string line = fmt::format("{} cursor={} [{}/{}] {} {}", zadazi::appstate::debug_name(*context.collection),
                                 context.cursor, context.ordinal, context.total,
                                 m.operation == zadazi::appstate::SyncdOperation::REMOVE ? "REMOVE" : "SET",
                                 app_state_action_log_name(action, outcome));
  if (auto target = target_of(m.index); !target.empty()) line += " " + target;
  if (auto described = summary.text(); !described.empty()) line += " " + described;
  line += " -> " + outcome.log_form();
  if (!log_full_sync) {
    platform::log::log(level, kTag, "{}", line);
    return;
  }
  std::vector<std::string> parts;
  if (!m.index.empty()) parts.push_back(app_state_action_log_name(action, outcome));
  const std::size_t shown = m.index.empty() ? 0 : std::min<std::size_t>(m.index.size() - 1, 8);
  for (std::size_t i = 1; i <= shown; ++i) parts.push_back(redacted_jid_text(m.index[i]));
  if (m.index.size() > 9) parts.push_back(fmt::format("\u2026 +{} more", m.index.size() - 9));
  std::string list = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    list += i ? ", \"" : "\"";
    for (const char c : parts[i]) {
      if (c == '"' || c == '\\') list += '\\';
      list += c;
    }
    list += '"';
  }
  list += "]";
  const auto stamp = m.value && m.value->timestamp ? fmt::format("Some({})", *m.value->timestamp) : std::string("None");
  platform::log::log(level, kTag, "{} (ordinal={}/{} index={} timestamp={} log_full_sync=true handler={})", line,
                     context.ordinal, context.total, list, stamp, handler);
}

}  // namespace orvalis::appstate
