#include "zadazi/binary/encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>

#include "zadazi/base/try.h"

namespace zadazi::binary {
namespace {

using Out = std::vector<std::uint8_t>;

constexpr std::array<std::int8_t, 256> make_nibble_table(bool hex) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  if (hex) {
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(10 + c - 'A');
  } else {
    t['-'] = 10;
    t['.'] = 11;
  }
  return t;
}
constexpr auto kNibbleTable = make_nibble_table(false);
constexpr auto kHexTable = make_nibble_table(true);

bool all_in(std::string_view s, const std::array<std::int8_t, 256>& table) noexcept {
  for (char c : s) {
    if (table[static_cast<std::uint8_t>(c)] < 0) return false;
  }
  return true;
}

// Decimal 0 to 255 with one optional "+".
std::optional<std::uint8_t> read_u8(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::size_t i = s[0] == '+' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  unsigned v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

void put(Out& out, std::uint8_t b) { out.push_back(b); }
void put_bytes(Out& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void write_binary(Out& out, std::string_view bytes) {
  std::size_t n = bytes.size();
  if (n < 256) {
    put(out, marker::kBinary8);
    put(out, static_cast<std::uint8_t>(n));
  } else if (n < (std::size_t{1} << 20)) {
    put(out, marker::kBinary20);
    put(out, static_cast<std::uint8_t>((n >> 16) & 0x0F));
    put(out, static_cast<std::uint8_t>(n >> 8));
    put(out, static_cast<std::uint8_t>(n));
  } else {
    put(out, marker::kBinary32);
    put(out, static_cast<std::uint8_t>(n >> 24));
    put(out, static_cast<std::uint8_t>(n >> 16));
    put(out, static_cast<std::uint8_t>(n >> 8));
    put(out, static_cast<std::uint8_t>(n));
  }
  put_bytes(out, bytes);
}

void pack_string(Out& out, std::string_view s, std::uint8_t format) {
  const auto& table = format == marker::kNibble8 ? kNibbleTable : kHexTable;
  assert(s.size() <= 127 && all_in(s, table));
  std::size_t n = s.size();
  put(out, format);
  put(out, static_cast<std::uint8_t>(((n % 2) != 0 ? 0x80 : 0) | ((n + 1) / 2)));
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    put(out, static_cast<std::uint8_t>((table[static_cast<std::uint8_t>(s[i])] << 4) |
                                       table[static_cast<std::uint8_t>(s[i + 1])]));
  }
  if (n % 2 != 0) put(out, static_cast<std::uint8_t>((table[static_cast<std::uint8_t>(s[n - 1])] << 4) | 15));
}

std::uint8_t domain_type(JidServer s) noexcept {
  switch (s) {
    case JidServer::Lid:
      return 1;
    case JidServer::Hosted:
      return 0x80;
    case JidServer::HostedLid:
      return 0x81;
    default:
      return 0;
  }
}

bool ad_capable(JidServer s) noexcept { return is_agent_free(s); }

void write_text(Out& out, std::string_view text, bool allow_jid);

// User and server parts of address forms: the text rule, except that an address shape inside an address
// form is written as bytes. The reader refuses nested address forms, so the writer never produces them.
void write_jid_part(Out& out, std::string_view text) { write_text(out, text, false); }

void write_jid_pair(Out& out, std::string_view user, std::optional<JidServer> server, std::string_view server_text) {
  put(out, marker::kJidPair);
  if (user.empty()) {
    put(out, marker::kNull);
  } else {
    write_jid_part(out, user);
  }
  write_jid_part(out, server ? jid_server_name(*server) : server_text);
}

void write_classified(Out& out, std::string_view text, const StringClass& c) {
  using K = StringClass::Kind;
  switch (c.kind) {
    case K::Empty:
      put(out, marker::kBinary8);
      put(out, 0);
      return;
    case K::Token:
      put(out, c.token.index);
      return;
    case K::DictionaryToken:
      put(out, static_cast<std::uint8_t>(marker::kDictionary0 + c.token.dictionary()));
      put(out, c.token.index);
      return;
    case K::Nibble:
      pack_string(out, text, marker::kNibble8);
      return;
    case K::Hex:
      pack_string(out, text, marker::kHex8);
      return;
    case K::Raw:
      write_binary(out, text);
      return;
    case K::AdJid:
      put(out, marker::kAdJid);
      put(out, domain_type(*c.server));
      put(out, c.device);
      write_jid_part(out, text.substr(0, c.user_length));
      return;
    case K::JidPair:
      write_jid_pair(out, text.substr(0, c.user_length), c.server, text.substr(c.server_offset));
      return;
  }
}

StringClass classify(std::string_view text, bool allow_jid) noexcept {
  using K = StringClass::Kind;
  StringClass c;
  if (text.empty()) {
    c.kind = K::Empty;
    return c;
  }
  if (text.size() <= kMaxTokenLength) {
    if (auto t = token_index_lookup(text)) {
      c.kind = t->is_single_byte() ? K::Token : K::DictionaryToken;
      c.token = *t;
      return c;
    }
  }
  if (all_in(text, kNibbleTable)) {
    c.kind = K::Nibble;
    return c;
  }
  if (all_in(text, kHexTable)) {
    c.kind = K::Hex;
    return c;
  }
  if (text.size() > kMaxTokenLength) return c;
  if (allow_jid) {
    if (auto j = classify_jid_string(text)) return *j;
  }
  return c;
}

void write_text(Out& out, std::string_view text, bool allow_jid) {
  if (text.size() >= 128) {
    write_binary(out, text);
    return;
  }
  write_classified(out, text, classify(text, allow_jid));
}

std::expected<void, BinaryError> list_header(Out& out, std::size_t size) {
  if (size == 0) {
    put(out, marker::kNull);
  } else if (size < 256) {
    put(out, marker::kList8);
    put(out, static_cast<std::uint8_t>(size));
  } else if (size <= 65535) {
    put(out, marker::kList16);
    put(out, static_cast<std::uint8_t>(size >> 8));
    put(out, static_cast<std::uint8_t>(size));
  } else {
    return std::unexpected(BinaryError::invalid_node());
  }
  return {};
}

std::expected<void, BinaryError> write_jid_value(Out& out, const JidParts& j) {
  if (j.server == JidServer::Interop && j.integrator != 0) {
    put(out, marker::kInteropJid);
    write_jid_part(out, j.user);
    put(out, static_cast<std::uint8_t>(j.device >> 8));
    put(out, static_cast<std::uint8_t>(j.device));
    put(out, static_cast<std::uint8_t>(j.integrator >> 8));
    put(out, static_cast<std::uint8_t>(j.integrator));
    write_jid_part(out, "interop");
    return {};
  }
  if (j.device == 0 || !ad_capable(j.server)) {
    write_jid_pair(out, j.user, j.server, {});
    return {};
  }
  if (j.device > 255) {
    return std::unexpected(BinaryError::attr_parse(fmt::format("AD_JID device id out of range: {}", j.device)));
  }
  put(out, marker::kAdJid);
  put(out, domain_type(j.server));
  put(out, static_cast<std::uint8_t>(j.device));
  write_jid_part(out, j.user);
  return {};
}

std::expected<void, BinaryError> encode(Out& out, const Node& node) {
  std::size_t a = node.attrs.size();
  std::size_t size = 2 * a + 1 + (node.has_content() ? 1 : 0);
  TRY(list_header(out, size));
  write_text(out, node.tag.view(), true);
  for (const auto& attr : node.attrs) {
    write_text(out, attr.key.view(), true);
    if (attr.value.is_text()) {
      write_text(out, attr.value.text_view(), true);
    } else if (auto r = write_jid_value(out, attr.value.jid_parts()); !r) {
      return r;
    }
  }
  if (const auto* b = node.bytes()) {
    write_binary(out, std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  } else if (const auto* t = node.text()) {
    write_text(out, t->view(), true);
  } else if (const auto* kids = node.children()) {
    TRY(list_header(out, kids->size()));
    for (const auto& k : *kids) {
      TRY(encode(out, k));
    }
  }
  return {};
}

std::size_t h(std::size_t n) noexcept { return n < 256 ? 2 : n < (std::size_t{1} << 20) ? 4 : 5; }

}  // namespace

std::expected<void, BinaryError> write_list_header(std::vector<std::uint8_t>& out, std::size_t count) {
  return list_header(out, count);
}

std::optional<StringClass> classify_jid_string(std::string_view text) noexcept {
  std::size_t at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = text.substr(0, at);
  std::string_view server_text = text.substr(at + 1);
  std::optional<std::uint8_t> device;
  if (std::size_t colon = user.find(':'); colon != std::string_view::npos) {
    device = read_u8(user.substr(colon + 1));
    if (device) user = user.substr(0, colon);
  }
  if (std::size_t us = user.find('_'); us != std::string_view::npos) {
    if (read_u8(user.substr(us + 1))) user = user.substr(0, us);
  }
  std::optional<JidServer> server = jid_server_from_name(server_text);
  // A pair with an unrecognised server is refused by every reader of the format, so such a text (an
  // e-mail address, say) stays a plain text and is written as bytes.
  if (!server) return std::nullopt;
  if (server == JidServer::Pn || server == JidServer::Hosted || server == JidServer::HostedLid) {
    if (std::size_t dot = user.rfind('.'); dot != std::string_view::npos) {
      if (read_u8(user.substr(dot + 1))) user = user.substr(0, dot);
    }
  }
  if (user.size() > 255 || at + 1 > 255) return std::nullopt;
  StringClass c;
  c.server = server;
  c.user_length = static_cast<std::uint8_t>(user.size());
  c.server_offset = static_cast<std::uint8_t>(at + 1);
  if (device && server && ad_capable(*server)) {
    c.kind = StringClass::Kind::AdJid;
    c.device = *device;
  } else {
    c.kind = StringClass::Kind::JidPair;
  }
  return c;
}

StringClass classify_string(std::string_view text) noexcept { return classify(text, true); }

std::expected<void, BinaryError> encode_node(std::vector<std::uint8_t>& out, const Node& node) {
  return encode(out, node);
}

std::expected<std::vector<std::uint8_t>, BinaryError> marshal_node(const Node& node, std::size_t capacity_hint) {
  std::vector<std::uint8_t> out;
  if (capacity_hint != 0) out.reserve(capacity_hint);
  out.push_back(0x00);
  TRY(encode(out, node));
  return out;
}

std::expected<base::Bytes, BinaryError> marshal_node_bytes(const Node& node) {
  std::size_t plan = 0;
  node_size_plan(node, plan);
  TRY_ASSIGN(r, marshal_node(node, std::min(plan, kMaxCapacityHint)));
  return base::Bytes::from_vector(std::move(r));
}

void node_size_plan(const Node& node, std::size_t& total) noexcept {
  auto add = [&](std::size_t n) { total = total > SIZE_MAX - n ? SIZE_MAX : total + n; };
  add(node.tag.size() + h(node.tag.size()) + 4);
  for (const auto& a : node.attrs) {
    add(a.key.size() + h(a.key.size()));
    std::size_t n = a.value.text_view().size();
    add(a.value.is_text() ? n + h(n) : n + 12);
  }
  if (const auto* b = node.bytes()) {
    add(b->size() + h(b->size()));
  } else if (const auto* t = node.text()) {
    add(t->size() + h(t->size()));
  } else if (const auto* kids = node.children()) {
    if (total >= kMaxCapacityHint) return;
    std::size_t before = total;
    std::size_t sampled = std::min<std::size_t>(kids->size(), 32);
    for (std::size_t i = 0; i < sampled; ++i) node_size_plan((*kids)[i], total);
    if (kids->size() >= 33) {
      std::size_t s = total - before;
      add((kids->size() - 32) * ((s + 31) / 32));
    }
  }
}

}  // namespace zadazi::binary
