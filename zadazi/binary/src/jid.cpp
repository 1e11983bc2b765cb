#include "zadazi/binary/jid.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "internal/numbers.h"
#include "zadazi/base/redaction.h"
#include "zadazi/base/service_values.h"
#include "zadazi/base/try.h"
#include "zadazi/binary/jid_record.h"

namespace zadazi::binary {
namespace {

namespace sv = base::service;
using binary_internal::read_lenient_u16;
using binary_internal::read_strict_u16;

struct ServerInfo {
  JidServer server;
  std::string_view name;
  std::string_view kind_name;
};

constexpr std::array<ServerInfo, 11> kServers = {{
    {JidServer::Pn, sv::kPnServer, "Pn"},
    {JidServer::Lid, "lid", "Lid"},
    {JidServer::Group, sv::kGroupServer, "Group"},
    {JidServer::Broadcast, "broadcast", "Broadcast"},
    {JidServer::Newsletter, "newsletter", "Newsletter"},
    {JidServer::Hosted, "hosted", "Hosted"},
    {JidServer::HostedLid, "hosted.lid", "HostedLid"},
    {JidServer::Messenger, "msgr", "Messenger"},
    {JidServer::Interop, "interop", "Interop"},
    {JidServer::Bot, "bot", "Bot"},
    {JidServer::Call, "call", "Call"},
}};

// Value 10 is no kind and has no name; neither has anything outside the table. Diagnostics keep showing
// such values under the first kind's name.
constexpr ServerInfo kNoKind{JidServer{10}, "", "Pn"};

const ServerInfo& info(JidServer s) noexcept {
  for (const auto& i : kServers) {
    if (i.server == s) return i;
  }
  return kNoKind;
}

// The first sorting key: the legacy name, except that Hosted sorts with Pn and HostedLid with Lid.
std::string_view sorting_name(JidServer s) noexcept {
  switch (s) {
    case JidServer::Hosted:
      return sv::kLegacyPnServer;
    case JidServer::HostedLid:
      return "lid";
    default:
      return jid_server_legacy_name(s);
  }
}

void append_decimal(std::string& out, std::uint64_t value) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// Agent, device and server parts exactly as in the text form.
void append_suffix(std::string& out, const JidParts& p) {
  if (p.agent != 0 && !is_agent_free(p.server)) {
    out.push_back('.');
    append_decimal(out, p.agent);
  }
  if (p.device != 0) {
    out.push_back(':');
    append_decimal(out, p.device);
  }
  out.push_back('@');
  out.append(jid_server_name(p.server));
}

struct HashKeys {
  std::uint64_t k0, k1;
};
const HashKeys& hash_keys() {
  static const HashKeys keys = [] {
    std::random_device rd;
    auto word = [&] { return (std::uint64_t{rd()} << 32) ^ rd(); };
    return HashKeys{word(), word()};
  }();
  return keys;
}

}  // namespace

std::optional<JidServer> jid_server_from_name(std::string_view name) noexcept {
  if (name == sv::kLegacyPnServer) return JidServer::Pn;
  for (const auto& i : kServers) {
    if (i.name == name) return i.server;
  }
  return std::nullopt;
}

std::string_view jid_server_name(JidServer server) noexcept { return info(server).name; }

std::string_view jid_server_legacy_name(JidServer server) noexcept {
  return server == JidServer::Pn ? sv::kLegacyPnServer : info(server).name;
}

std::string_view jid_server_kind_name(JidServer server) noexcept { return info(server).kind_name; }

std::string_view int_error_message(IntErrorKind kind) noexcept {
  switch (kind) {
    case IntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit:
      break;
    case IntErrorKind::PosOverflow:
      return "number too large to fit in target type";
    case IntErrorKind::NegOverflow:
      return "number too small to fit in target type";
    case IntErrorKind::Zero:
      return "number would be zero for non-zero type";
    case IntErrorKind::NotPowerOfTwo:
      return "number is not a power of two";
  }
  return "invalid digit found in string";
}

std::string JidError::message() const {
  if (kind_ == Kind::InvalidFormat) return "Invalid JID format: " + text_;
  return "Failed to parse component: " + std::string(int_error_message(int_error_));
}

std::string debug_string(IntErrorKind kind) {
  static constexpr std::string_view kNames[] = {"Empty",       "InvalidDigit", "PosOverflow",
                                                "NegOverflow", "Zero",         "NotPowerOfTwo"};
  return "ParseIntError { kind: " + std::string(kNames[static_cast<int>(kind)]) + " }";
}

std::string JidError::debug_string() const {
  if (kind_ == Kind::InvalidFormat) return "InvalidFormat(\"" + text_ + "\")";
  return "Parse(" + binary::debug_string(int_error_) + ")";
}

base::ErrorRef JidError::source() const noexcept {
  if (kind_ == Kind::Parse) return base::ErrorRef::of(int_error_);
  return {};
}

Jid JidRef::to_jid() const { return Jid(parts()); }
std::string JidRef::to_string() const { return format_jid_value(*this); }

std::optional<JidRef> Jid::parse_inline(std::string_view text) noexcept {
  std::size_t at = std::string_view::npos;
  std::size_t last_colon = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '@') {
      at = i;
      break;
    }
    if (c == ':') last_colon = i;
  }
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::optional<JidServer> server = jid_server_from_name(text.substr(at + 1));
  if (!server) return std::nullopt;

  std::string_view user_agent = text.substr(0, at);
  std::uint16_t device = 0;
  if (last_colon != std::string_view::npos) {
    device = read_lenient_u16(text.substr(last_colon + 1, at - last_colon - 1)).value_or(0);
    user_agent = text.substr(0, last_colon);
  }
  JidRef out;
  out.server = *server;
  out.device = device;
  std::string_view user = user_agent;
  if (*server != JidServer::Lid) {
    std::size_t dot = user_agent.rfind('.');
    if (dot != std::string_view::npos) {
      std::optional<std::uint16_t> agent = read_lenient_u16(user_agent.substr(dot + 1));
      if (agent && *agent < 256) {
        out.agent = static_cast<std::uint8_t>(*agent);
        user = user_agent.substr(0, dot);
      }
    }
  }
  out.user = SmallString::unowned(user);
  return out;
}

std::string unknown_server_text(std::size_t name_length) {
  std::string t = "unknown server (";
  append_decimal(t, name_length);
  t += " bytes)";
  return t;
}

std::expected<Jid, JidError> parse_jid(std::string_view text) {
  if (std::optional<JidRef> fast = Jid::parse_inline(text)) return fast->to_jid();

  std::size_t at = text.find('@');
  std::string_view user_part;
  std::string_view server_text = text;
  if (at != std::string_view::npos) {
    user_part = text.substr(0, at);
    server_text = text.substr(at + 1);
  }
  auto unknown_server = [&] { return JidError::invalid_format(unknown_server_text(server_text.size())); };
  if (user_part.empty()) {
    std::optional<JidServer> server = jid_server_from_name(server_text);
    if (!server) return std::unexpected(unknown_server());
    return Jid("", *server);
  }
  std::string_view rest = user_part;
  std::uint16_t device = 0;
  if (std::size_t colon = user_part.rfind(':'); colon != std::string_view::npos) {
    TRY_ASSIGN_WITH(d, read_strict_u16(user_part.substr(colon + 1)), JidError::parse);
    device = d;
    rest = user_part.substr(0, colon);
  }
  std::string_view user = rest;
  std::uint8_t agent = 0;
  if (std::size_t dot = rest.rfind('.'); dot != std::string_view::npos) {
    if (std::optional<std::uint16_t> a = read_lenient_u16(rest.substr(dot + 1))) {
      if (*a >= 256) {
        std::string t = "Agent component out of range: ";
        append_decimal(t, *a);
        return std::unexpected(JidError::invalid_format(std::move(t)));
      }
      agent = static_cast<std::uint8_t>(*a);
      user = rest.substr(0, dot);
    }
  }
  std::optional<JidServer> server = jid_server_from_name(server_text);
  if (!server) return std::unexpected(unknown_server());
  return Jid(user, *server, agent, device);  // not reached: the fast path accepts recognised servers
}

void write_jid(std::string& out, const JidParts& p) {
  if (p.user.empty()) {
    out.append(jid_server_name(p.server));
    return;
  }
  out.append(p.user);
  append_suffix(out, p);
}

void Jid::write_to(std::string& out) const { write_jid(out, parts()); }

SmallString Jid::to_text() const {
  // User, agent, device and server fit a 64-byte stack buffer unless the user is long.
  std::string_view server_name = jid_server_name(server);
  if (user.size() + server_name.size() + 12 <= 64) {
    char buf[64];
    std::size_t n = 0;
    auto put = [&](std::string_view t) {
      std::memcpy(buf + n, t.data(), t.size());
      n += t.size();
    };
    auto put_number = [&](char sep, unsigned v) {
      char digits[6];
      int k = 0;
      do {
        digits[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
      } while (v != 0);
      buf[n++] = sep;
      while (k > 0) buf[n++] = digits[--k];
    };
    if (!user.empty()) {
      put(user.view());
      if (agent != 0 && !is_agent_free(server)) put_number('.', agent);
      if (device != 0) put_number(':', device);
      buf[n++] = '@';
    }
    put(server_name);
    return SmallString(std::string_view(buf, n));
  }
  std::string s;
  write_jid(s, parts());
  return SmallString(s);
}

std::string Jid::to_string() const { return format_jid(*this); }

bool Jid::is_plain_numeric_user() const noexcept {
  const auto u = user.view();
  if (u.empty() || u == "0" || integrator != 0) return false;
  return std::all_of(u.begin(), u.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string format_jid(const Jid& jid) {
  std::string s;
  s.reserve(jid.user.size() + 24);
  write_jid(s, jid.parts());
  return s;
}

std::string format_jid_value(const JidRef& jid) {
  std::string s;
  s.reserve(jid.user.size() + 24);
  write_jid(s, jid.parts());
  return s;
}

std::string Jid::debug_string() const {
  std::string s = "Jid { user: \"";
  s.append(user.view());
  s += "\", server: ";
  s.append(jid_server_kind_name(server));
  s += ", agent: ";
  append_decimal(s, agent);
  s += ", device: ";
  append_decimal(s, device);
  s += ", integrator: ";
  append_decimal(s, integrator);
  s += " }";
  return s;
}

std::string Jid::to_non_ad_string() const {
  std::string s;
  if (user.empty()) {
    s.append(jid_server_name(server));
    return s;
  }
  s.reserve(user.size() + 1 + jid_server_name(server).size());
  s.append(user.view());
  s.push_back('@');
  s.append(jid_server_name(server));
  return s;
}

std::shared_ptr<const std::string> Jid::to_non_ad_arc_str() const {
  return std::make_shared<const std::string>(to_non_ad_string());
}

std::shared_ptr<const std::string> Jid::non_ad_key_cached(const Jid& jid, const Jid& cached,
                                                          const std::shared_ptr<const std::string>& cached_text) {
  bool same = cached_text != nullptr && jid.user == cached.user && jid.server == cached.server &&
              jid.integrator == cached.integrator && (is_agent_free(jid.server) || jid.agent == cached.agent);
  return same ? cached_text : jid.to_non_ad_arc_str();
}

bool jid_equal(const JidParts& a, const JidParts& b) noexcept {
  return a.user == b.user && a.server == b.server && a.device == b.device && a.integrator == b.integrator &&
         (is_agent_free(a.server) || a.agent == b.agent);
}

bool operator==(const Jid& a, const Jid& b) noexcept { return jid_equal(a.parts(), b.parts()); }

std::size_t jid_hash(const JidParts& p) noexcept {
  std::uint64_t word = std::uint64_t{static_cast<std::uint8_t>(p.server)} | (std::uint64_t{p.device} << 8) |
                       (std::uint64_t{p.integrator} << 24);
  if (!is_agent_free(p.server)) word |= std::uint64_t{p.agent} << 40;
  std::uint8_t stack[80];
  std::vector<std::uint8_t> heap;
  std::size_t n = p.user.size() + 9;
  std::uint8_t* buf = stack;
  if (n > sizeof(stack)) {
    heap.resize(n);
    buf = heap.data();
  }
  if (!p.user.empty()) std::memcpy(buf, p.user.data(), p.user.size());
  buf[p.user.size()] = 0xFF;
  for (int i = 0; i < 8; ++i) buf[p.user.size() + 1 + i] = static_cast<std::uint8_t>(word >> (8 * i));
  const HashKeys& k = hash_keys();
  return static_cast<std::size_t>(base::siphash13(k.k0, k.k1, {buf, n}));
}

std::weak_ordering jid_cmp(const JidParts& a, const JidParts& b) noexcept {
  if (auto c = sorting_name(a.server) <=> sorting_name(b.server); c != 0) return c;
  if (auto c = a.user <=> b.user; c != 0) return c;
  if (auto c = a.device <=> b.device; c != 0) return c;
  return jid_server_legacy_name(a.server) <=> jid_server_legacy_name(b.server);
}

std::weak_ordering Jid::cmp(const Jid& a, const Jid& b) noexcept { return jid_cmp(a.parts(), b.parts()); }

void sort_and_dedup_jids(std::vector<Jid>& jids) {
  // Jid::cmp leaves addresses that differ only in agent or integrator equivalent, so on its own it could
  // interleave them and let unique() keep duplicates. Breaking its ties by the fields that equality also
  // compares makes equal addresses adjacent without changing the order of non-equivalent ones.
  std::sort(jids.begin(), jids.end(), [](const Jid& a, const Jid& b) {
    if (auto c = Jid::cmp(a, b); c != 0) return c < 0;
    std::uint8_t aa = is_agent_free(a.server) ? 0 : a.agent;
    std::uint8_t ba = is_agent_free(b.server) ? 0 : b.agent;
    if (aa != ba) return aa < ba;
    return a.integrator < b.integrator;
  });
  jids.erase(std::unique(jids.begin(), jids.end()), jids.end());
}

void append_redacted_jid(std::string& out, const JidParts& p) {
  if (p.user.empty()) {
    write_jid(out, p);
    return;
  }
  switch (p.server) {
    case JidServer::Pn:
    case JidServer::Hosted:
    case JidServer::Messenger:
    case JidServer::Interop:
      base::append_redaction_tag(out, "pn#", p.user);
      append_suffix(out, p);
      return;
    case JidServer::Group:
    case JidServer::Broadcast: {
      std::size_t dash = p.user.find('-');
      bool digits = dash != std::string_view::npos && dash != 0 &&
                    std::all_of(p.user.begin(), p.user.begin() + static_cast<std::ptrdiff_t>(dash),
                                [](char c) { return c >= '0' && c <= '9'; });
      if (digits) {
        base::append_redaction_tag(out, "pn#", p.user.substr(0, dash));
        out.append(p.user.substr(dash));
        append_suffix(out, p);
        return;
      }
      write_jid(out, p);
      return;
    }
    default:
      write_jid(out, p);
      return;
  }
}

std::string redacted_jid(const JidParts& p) {
  std::string s;
  append_redacted_jid(s, p);
  return s;
}

void append_redacted_address_text(std::string& out, std::string_view text) {
  if (std::optional<JidRef> j = Jid::parse_inline(text)) {
    append_redacted_jid(out, j->parts());
    return;
  }
  if (std::optional<JidServer> s = jid_server_from_name(text)) {
    out.append(jid_server_name(*s));
    return;
  }
  base::append_redaction_tag(out, "?#", text);
}

bool is_plain_phone_user(const Jid& jid) noexcept {
  std::string_view u = jid.user.view();
  if (u.empty() || u == "0") return false;
  if (!std::all_of(u.begin(), u.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return jid.agent == 0 && jid.device == 0 && jid.integrator == 0;
}

}  // namespace zadazi::binary
