#include "velmora_test/chat_server/stanza.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_map>

#include "zadazi/base/service_values.h"
#include "zadazi/binary/token.h"

namespace velmora_test::chat_server {

namespace {

namespace service = zadazi::base::service;

constexpr std::uint8_t kNull = 0x00;
constexpr std::uint8_t kDictionary0 = 236;
constexpr std::uint8_t kInterop = 245;
constexpr std::uint8_t kMessenger = 246;
constexpr std::uint8_t kAd = 247;
constexpr std::uint8_t kList8 = 248;
constexpr std::uint8_t kList16 = 249;
constexpr std::uint8_t kPair = 250;
constexpr std::uint8_t kHex = 251;
constexpr std::uint8_t kBin8 = 252;
constexpr std::uint8_t kBin20 = 253;
constexpr std::uint8_t kBin32 = 254;
constexpr std::uint8_t kNibble = 255;

constexpr std::size_t kMaxTokenText = 48;
constexpr std::size_t kPackedLimit = 127;
constexpr std::size_t kInflateLimit = std::size_t{16} << 20;

// The word lists are data of the client's codec; the look-up structure over them is ours.
struct Tokens {
  std::array<std::string_view, 236> single{};
  std::array<std::array<std::string_view, 256>, 4> dictionaries{};
  std::unordered_map<std::string_view, std::pair<int, std::uint8_t>> index;
};

const Tokens& tokens() {
  static const Tokens t = [] {
    Tokens out;
    for (int i = 1; i < 236; ++i) {
      out.single[i] = zadazi::binary::single_byte_token(static_cast<std::uint8_t>(i));
      out.index.emplace(out.single[i], std::pair<int, std::uint8_t>{-1, static_cast<std::uint8_t>(i)});
    }
    for (int d = 0; d < 4; ++d)
      for (int i = 0; i < 256; ++i) {
        auto w = zadazi::binary::dictionary_token(static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(i));
        out.dictionaries[d][i] = w;
        out.index.emplace(w, std::pair<int, std::uint8_t>{d, static_cast<std::uint8_t>(i)});
      }
    return out;
  }();
  return t;
}

// Server names the address forms know, with the AD domain byte of those that have one.
struct ServerName {
  std::string_view name;
  int ad_domain;  // -1: cannot be written as an AD address
  bool strips_agent_dot;
};
constexpr std::array<ServerName, 11> kServers{{
    {service::kPnServer, 0x00, true},
    {"lid", 0x01, false},
    {service::kGroupServer, -1, false},
    {"broadcast", -1, false},
    {"newsletter", -1, false},
    {"hosted", 0x80, true},
    {"hosted.lid", 0x81, true},
    {"msgr", -1, false},
    {"interop", -1, false},
    {"bot", -1, false},
    {"call", -1, false},
}};

const ServerName* server_named(std::string_view name) {
  if (name == service::kLegacyPnServer) return &kServers[0];
  for (const auto& s : kServers)
    if (s.name == name) return &s;
  return nullptr;
}

// Decimal 0..255 with one optional leading "+".
std::optional<std::uint8_t> parse_u8(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

int nibble_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == '-') return 10;
  if (c == '.') return 11;
  return -1;
}
int hex_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::span<const std::uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// ---- writing ----

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  std::expected<void, CodecError> node(const Node& n) {
    const size_t size = 2 * n.attrs.size() + 1 + (n.content.index() == 0 ? 0 : 1);
    if (auto r = list_header(size); !r) return r;
    if (auto r = text(n.tag); !r) return r;
    for (const auto& [key, value] : n.attrs) {
      if (auto r = text(key); !r) return r;
      if (const auto* a = std::get_if<Address>(&value)) {
        if (auto r = address(*a); !r) return r;
      } else if (auto r = text(std::get<std::string>(value)); !r) {
        return r;
      }
    }
    switch (n.content.index()) {
      case 1:
        binary(std::get<Bytes>(n.content));
        break;
      case 2:
        return text(std::get<std::string>(n.content));
      case 3: {
        const auto& kids = std::get<Node::Children>(n.content);
        if (auto r = list_header(kids.size()); !r) return r;
        for (const auto& k : kids)
          if (auto r = node(k); !r) return r;
        break;
      }
      default:
        break;
    }
    return {};
  }

 private:
  std::expected<void, CodecError> list_header(size_t size) {
    if (size == 0) {
      out_.push_back(kNull);
    } else if (size < 256) {
      out_.push_back(kList8);
      out_.push_back(static_cast<std::uint8_t>(size));
    } else if (size < 65536) {
      out_.push_back(kList16);
      out_.push_back(static_cast<std::uint8_t>(size >> 8));
      out_.push_back(static_cast<std::uint8_t>(size));
    } else {
      return std::unexpected(CodecError::InvalidNode);
    }
    return {};
  }

  void binary(std::span<const std::uint8_t> b) {
    const size_t n = b.size();
    if (n < 256) {
      out_.push_back(kBin8);
      out_.push_back(static_cast<std::uint8_t>(n));
    } else if (n < (size_t{1} << 20)) {
      out_.push_back(kBin20);
      out_.push_back(static_cast<std::uint8_t>(n >> 16));
      out_.push_back(static_cast<std::uint8_t>(n >> 8));
      out_.push_back(static_cast<std::uint8_t>(n));
    } else {
      out_.push_back(kBin32);
      for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void binary(std::string_view s) {
    binary(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }

  void packed(std::string_view s, std::uint8_t marker) {
    auto value = marker == kNibble ? nibble_of : hex_of;
    out_.push_back(marker);
    out_.push_back(static_cast<std::uint8_t>((s.size() % 2 ? 0x80 : 0) | (s.size() + 1) / 2));
    for (size_t i = 0; i < s.size(); i += 2) {
      const int hi = value(s[i]);
      const int lo = i + 1 < s.size() ? value(s[i + 1]) : 15;
      out_.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
  }

  // The shortest form of a text, in the order the format prescribes.
  std::expected<void, CodecError> text(std::string_view s) {
    if (s.size() > kPackedLimit) {
      binary(s);
      return {};
    }
    if (s.empty()) {
      out_.push_back(kBin8);
      out_.push_back(0);
      return {};
    }
    if (s.size() <= kMaxTokenText) {
      if (auto t = find_token(s)) {
        if (t->first >= 0) out_.push_back(static_cast<std::uint8_t>(kDictionary0 + t->first));
        out_.push_back(t->second);
        return {};
      }
    }
    auto all = [&](int (*f)(char)) {
      for (char c : s)
        if (f(c) < 0) return false;
      return true;
    };
    if (all(nibble_of)) {
      packed(s, kNibble);
      return {};
    }
    if (all(hex_of)) {
      packed(s, kHex);
      return {};
    }
    if (s.size() <= kMaxTokenText && address_text(s)) return {};
    binary(s);
    return {};
  }

  // An address-shaped text (user, optional ":device", "@", server) in an address form; false when the
  // text has no such shape.
  bool address_text(std::string_view s) {
    const size_t at = s.find('@');
    if (at == std::string_view::npos) return false;
    std::string_view user = s.substr(0, at);
    const std::string_view server_text = s.substr(at + 1);
    std::optional<std::uint8_t> device;
    if (size_t colon = user.find(':'); colon != std::string_view::npos) {
      device = parse_u8(user.substr(colon + 1));
      if (device) user = user.substr(0, colon);
    }
    if (size_t under = user.find('_'); under != std::string_view::npos && parse_u8(user.substr(under + 1)))
      user = user.substr(0, under);
    const ServerName* server = server_named(server_text);
    if (server && server->strips_agent_dot) {
      if (size_t dot = user.rfind('.'); dot != std::string_view::npos && parse_u8(user.substr(dot + 1)))
        user = user.substr(0, dot);
    }
    if (user.size() > 255 || at + 1 > 255) return false;
    if (device && server && server->ad_domain >= 0) {
      out_.push_back(kAd);
      out_.push_back(static_cast<std::uint8_t>(server->ad_domain));
      out_.push_back(*device);
      (void)user_part(user);
      return true;
    }
    out_.push_back(kPair);
    if (user.empty()) {
      out_.push_back(kNull);
    } else {
      (void)user_part(user);
    }
    (void)text(server ? server->name : server_text);
    return true;
  }

  std::expected<void, CodecError> user_part(std::string_view user) {
    if (user.size() >= 128) {
      binary(user);
      return {};
    }
    return text(user);
  }

  std::expected<void, CodecError> address(const Address& a) {
    const ServerName* server = server_named(a.server);
    const std::string_view server_name = server ? server->name : std::string_view(a.server);
    Address::Form form = a.form;
    if (form == Address::Form::Auto) {
      if (a.server == "interop" && a.integrator != 0)
        form = Address::Form::Interop;
      else if (a.device == 0 || !server || server->ad_domain < 0)
        form = Address::Form::Pair;
      else
        form = Address::Form::Ad;
    }
    auto two = [&](std::uint16_t v) {
      out_.push_back(static_cast<std::uint8_t>(v >> 8));
      out_.push_back(static_cast<std::uint8_t>(v));
    };
    switch (form) {
      case Address::Form::Interop:
        out_.push_back(kInterop);
        if (auto r = text(a.user); !r) return r;
        two(a.device);
        two(a.integrator);
        return text("interop");
      case Address::Form::Messenger:
        out_.push_back(kMessenger);
        if (auto r = text(a.user); !r) return r;
        two(a.device);
        return text("msgr");
      case Address::Form::Ad:
        if (!server || server->ad_domain < 0 || a.device > 255) return std::unexpected(CodecError::BadAddress);
        out_.push_back(kAd);
        out_.push_back(static_cast<std::uint8_t>(server->ad_domain));
        out_.push_back(static_cast<std::uint8_t>(a.device));
        return text(a.user);
      default:
        out_.push_back(kPair);
        if (a.user.empty()) {
          out_.push_back(kNull);
        } else if (auto r = text(a.user); !r) {
          return r;
        }
        return text(server_name);
    }
  }

  Bytes& out_;
};

// ---- reading ----

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::expected<Node, DecodeFailure> root() {
    auto n = node(0);
    if (!n) return n;
    if (pos_ != in_.size()) return fail(CodecError::LeftoverData);
    return n;
  }

 private:
  std::unexpected<DecodeFailure> fail(CodecError e) const { return std::unexpected(DecodeFailure{e, pos_}); }

  std::expected<std::uint8_t, DecodeFailure> byte() {
    if (pos_ >= in_.size()) return fail(CodecError::UnexpectedEof);
    return in_[pos_++];
  }
  std::expected<std::span<const std::uint8_t>, DecodeFailure> take(size_t n) {
    if (in_.size() - pos_ < n) return fail(CodecError::UnexpectedEof);
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::expected<std::uint32_t, DecodeFailure> number(int width) {
    auto b = take(static_cast<size_t>(width));
    if (!b) return std::unexpected(b.error());
    std::uint32_t v = 0;
    for (auto x : *b) v = v << 8 | x;
    return v;
  }

  std::expected<size_t, DecodeFailure> binary_length(std::uint8_t marker) {
    if (marker == kBin8) return number(1);
    if (marker == kBin32) return number(4);
    auto v = number(3);
    if (!v) return v;
    return *v & 0xFFFFF;
  }

  std::expected<std::string, DecodeFailure> packed(std::uint8_t marker) {
    auto h = byte();
    if (!h) return std::unexpected(h.error());
    const size_t n = *h & 0x7F;
    if (n == 0) return std::string();
    auto data = take(n);
    if (!data) return std::unexpected(data.error());
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * n);
    for (auto b : *data) {
      for (int nib : {b >> 4, b & 15}) {
        if (marker == kHex) {
          out.push_back(kHexDigits[nib]);
        } else if (nib < 10) {
          out.push_back(static_cast<char>('0' + nib));
        } else if (nib == 10) {
          out.push_back('-');
        } else if (nib == 11) {
          out.push_back('.');
        } else if (nib == 15) {
          out.push_back('\0');
        } else {
          --pos_;
          return fail(CodecError::InvalidToken);
        }
      }
    }
    if (*h & 0x80) out.pop_back();
    return out;
  }

  // A text in tag, key or address-part position; none for the null item.
  std::expected<std::optional<std::string>, DecodeFailure> value(bool in_address) {
    const size_t start = pos_;
    auto m = byte();
    if (!m) return std::unexpected(m.error());
    const std::uint8_t v = *m;
    if (v == kNull) return std::optional<std::string>();
    if (v < kDictionary0) return std::optional<std::string>(std::string(tokens().single[v]));
    if (v <= 239) {
      auto i = byte();
      if (!i) return std::unexpected(i.error());
      return std::optional<std::string>(std::string(tokens().dictionaries[v - kDictionary0][*i]));
    }
    switch (v) {
      case kInterop:
      case kMessenger:
      case kAd:
      case kPair: {
        // Address forms inside address forms are refused: it bounds the recursion of hostile input.
        if (in_address) {
          pos_ = start;
          return fail(CodecError::InvalidToken);
        }
        auto a = address(v);
        if (!a) return std::unexpected(a.error());
        return std::optional<std::string>(a->text());
      }
      case kHex:
      case kNibble: {
        auto p = packed(v);
        if (!p) return std::unexpected(p.error());
        return std::optional<std::string>(std::move(*p));
      }
      case kBin8:
      case kBin20:
      case kBin32: {
        auto len = binary_length(v);
        if (!len) return std::unexpected(len.error());
        auto data = take(*len);
        if (!data) return std::unexpected(data.error());
        if (!valid_utf8(*data)) {
          pos_ -= data->size();
          return fail(CodecError::InvalidUtf8);
        }
        return std::optional<std::string>(std::string(data->begin(), data->end()));
      }
      default:
        pos_ = start;
        return fail(CodecError::InvalidToken);
    }
  }

  std::expected<Address, DecodeFailure> address(std::uint8_t marker) {
    Address a;
    auto user = [&](bool null_allowed) -> std::expected<void, DecodeFailure> {
      auto u = value(true);
      if (!u) return std::unexpected(u.error());
      if (!*u && !null_allowed) return fail(CodecError::InvalidNode);
      a.user = u->value_or("");
      return {};
    };
    auto server_exactly = [&](std::string_view want) -> std::expected<void, DecodeFailure> {
      auto s = value(true);
      if (!s) return std::unexpected(s.error());
      if (!*s || **s != want) return fail(CodecError::InvalidNode);
      a.server = std::string(want);
      return {};
    };
    switch (marker) {
      case kInterop: {
        a.form = Address::Form::Interop;
        if (auto r = user(false); !r) return std::unexpected(r.error());
        auto d = number(2);
        if (!d) return std::unexpected(d.error());
        auto i = number(2);
        if (!i) return std::unexpected(i.error());
        a.device = static_cast<std::uint16_t>(*d);
        a.integrator = static_cast<std::uint16_t>(*i);
        if (auto r = server_exactly("interop"); !r) return std::unexpected(r.error());
        return a;
      }
      case kMessenger: {
        a.form = Address::Form::Messenger;
        if (auto r = user(false); !r) return std::unexpected(r.error());
        auto d = number(2);
        if (!d) return std::unexpected(d.error());
        a.device = static_cast<std::uint16_t>(*d);
        if (auto r = server_exactly("msgr"); !r) return std::unexpected(r.error());
        return a;
      }
      case kAd: {
        a.form = Address::Form::Ad;
        auto domain = byte();
        if (!domain) return std::unexpected(domain.error());
        auto device = byte();
        if (!device) return std::unexpected(device.error());
        if (*domain == 0x00) {
          a.server = std::string(service::kPnServer);
        } else if (*domain == 0x01) {
          a.server = "lid";
        } else if (*domain == 0x81) {
          a.server = "hosted.lid";
        } else if ((*domain & 0x80) && !(*domain & 0x01)) {
          a.server = "hosted";
        } else {
          pos_ -= 2;
          return fail(CodecError::BadAddress);
        }
        a.device = *device;
        if (auto r = user(false); !r) return std::unexpected(r.error());
        return a;
      }
      default: {
        a.form = Address::Form::Pair;
        if (auto r = user(true); !r) return std::unexpected(r.error());
        auto s = value(true);
        if (!s) return std::unexpected(s.error());
        const ServerName* known = server_named(s->value_or(""));
        if (!known) return fail(CodecError::BadAddress);
        a.server = std::string(known->name);
        return a;
      }
    }
  }

  std::expected<Value, DecodeFailure> attr_value() {
    if (pos_ < in_.size()) {
      const std::uint8_t v = in_[pos_];
      if (v == kNull) {
        ++pos_;
        return Value(std::string());
      }
      if (v == kInterop || v == kMessenger || v == kAd || v == kPair) {
        ++pos_;
        auto a = address(v);
        if (!a) return std::unexpected(a.error());
        return Value(std::move(*a));
      }
    }
    auto t = value(false);
    if (!t) return std::unexpected(t.error());
    return Value(t->value_or(""));
  }

  std::expected<Node, DecodeFailure> node(size_t depth) {
    if (depth >= kMaxNesting) return fail(CodecError::TooDeep);
    auto h = byte();
    if (!h) return std::unexpected(h.error());
    size_t size = 0;
    if (*h == kList8 || *h == kList16) {
      auto s = number(*h == kList8 ? 1 : 2);
      if (!s) return std::unexpected(s.error());
      size = *s;
    } else {
      --pos_;
      return fail(*h == kNull ? CodecError::InvalidNode : CodecError::InvalidToken);
    }
    if (size == 0) return fail(CodecError::InvalidNode);
    Node n;
    auto tag = value(false);
    if (!tag) return std::unexpected(tag.error());
    if (!*tag) return fail(CodecError::InvalidNode);
    n.tag = std::move(**tag);
    const size_t pairs = (size - 1) / 2;
    n.attrs.reserve(pairs);
    for (size_t i = 0; i < pairs; ++i) {
      auto key = value(false);
      if (!key) return std::unexpected(key.error());
      if (!*key) return fail(CodecError::NonStringKey);
      auto v = attr_value();
      if (!v) return std::unexpected(v.error());
      n.attrs.emplace_back(std::move(**key), std::move(*v));
    }
    if (size % 2 == 1) return n;
    const size_t start = pos_;
    auto c = byte();
    if (!c) return std::unexpected(c.error());
    if (*c == kNull) return n;
    if (*c == kList8 || *c == kList16) {
      auto count = number(*c == kList8 ? 1 : 2);
      if (!count) return std::unexpected(count.error());
      Node::Children kids;
      kids.reserve(*count);
      for (size_t i = 0; i < *count; ++i) {
        auto k = node(depth + 1);
        if (!k) return std::unexpected(k.error());
        kids.push_back(std::move(*k));
      }
      n.content = std::move(kids);
      return n;
    }
    if (*c == kBin8 || *c == kBin20 || *c == kBin32) {
      auto len = binary_length(*c);
      if (!len) return std::unexpected(len.error());
      auto data = take(*len);
      if (!data) return std::unexpected(data.error());
      n.content = Bytes(data->begin(), data->end());
      return n;
    }
    pos_ = start;
    auto t = value(false);
    if (!t) return std::unexpected(t.error());
    n.content = t->value_or("");
    return n;
  }

  std::span<const std::uint8_t> in_;
  size_t pos_ = 0;
};

std::expected<Bytes, CodecError> inflate_all(std::span<const std::uint8_t> in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::unexpected(CodecError::BadCompression);
  Bytes out(std::max<size_t>(4096, in.size() * 4));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (true) {
    if (z.total_out == out.size()) {
      if (out.size() > kInflateLimit) break;
      out.resize(std::min(out.size() * 2, kInflateLimit + 1));
    }
    z.next_out = out.data() + z.total_out;
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    const uLong before_in = z.total_in;
    const uLong before_out = z.total_out;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
    if (z.total_in == before_in && z.total_out == before_out) break;  // input ended early
  }
  const size_t produced = z.total_out;
  inflateEnd(&z);
  if (produced > kInflateLimit) return std::unexpected(CodecError::TooLarge);
  if (rc != Z_STREAM_END) return std::unexpected(CodecError::BadCompression);
  out.resize(produced);
  return out;
}

void xml_text(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c == '"' || c == '<' || c == '>' || c == '&' || c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void xml(std::string& out, const Node& n) {
  out += '<';
  xml_text(out, n.tag);
  for (const auto& [k, v] : n.attrs) {
    out += ' ';
    xml_text(out, k);
    if (const auto* a = std::get_if<Address>(&v)) {
      out += "=[";
      xml_text(out, a->text());
      out += ']';
    } else {
      out += "=\"";
      xml_text(out, std::get<std::string>(v));
      out += '"';
    }
  }
  if (n.content.index() == 0) {
    out += "/>";
    return;
  }
  out += '>';
  if (const auto* b = n.bytes()) {
    out += "0x" + to_hex(std::span(*b).first(std::min<size_t>(b->size(), 64)));
    if (b->size() > 64) out += "...(" + std::to_string(b->size()) + " bytes)";
  } else if (const auto* t = n.text()) {
    xml_text(out, *t);
  } else {
    for (const auto& k : *n.children()) xml(out, k);
  }
  out += "</";
  xml_text(out, n.tag);
  out += '>';
}

}  // namespace

std::string Address::text() const {
  if (user.empty()) return server;
  std::string out = user;
  if (device != 0) out += ":" + std::to_string(device);
  out += "@" + server;
  return out;
}

const Value* Node::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs)
    if (k == key) return &v;
  return nullptr;
}

std::optional<std::string> Node::attr_text(std::string_view key) const {
  const Value* v = attr(key);
  if (!v) return std::nullopt;
  if (const auto* a = std::get_if<Address>(v)) return a->text();
  return std::get<std::string>(*v);
}

Node& Node::set(std::string key, Value value) {
  for (auto& [k, v] : attrs)
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  attrs.emplace_back(std::move(key), std::move(value));
  return *this;
}

const Node* Node::child(std::string_view t) const {
  if (const auto* kids = children())
    for (const auto& k : *kids)
      if (k.tag == t) return &k;
  return nullptr;
}

std::string to_xml(const Node& node) {
  std::string out;
  xml(out, node);
  return out;
}

std::string_view codec_error_name(CodecError e) {
  switch (e) {
    case CodecError::UnexpectedEof:
      return "unexpected end of data";
    case CodecError::InvalidNode:
      return "invalid node";
    case CodecError::InvalidToken:
      return "invalid token";
    case CodecError::NonStringKey:
      return "attribute key is not a text";
    case CodecError::InvalidUtf8:
      return "text is not UTF-8";
    case CodecError::BadAddress:
      return "bad address form";
    case CodecError::TooDeep:
      return "nesting too deep";
    case CodecError::LeftoverData:
      return "bytes after the node";
    case CodecError::BadCompression:
      return "bad zlib stream";
    case CodecError::TooLarge:
      return "inflated node too large";
  }
  return "unknown";
}

std::string DecodeFailure::message() const {
  return std::string(codec_error_name(error)) + " at byte " + std::to_string(position);
}

std::optional<std::pair<int, std::uint8_t>> find_token(std::string_view text) {
  if (text.empty() || text.size() > kMaxTokenText) return std::nullopt;
  const auto& idx = tokens().index;
  auto it = idx.find(text);
  if (it == idx.end()) return std::nullopt;
  return it->second;
}

std::expected<Bytes, CodecError> encode_node(const Node& node) {
  Bytes out;
  Writer w(out);
  if (auto r = w.node(node); !r) return std::unexpected(r.error());
  return out;
}

std::expected<Bytes, CodecError> encode_stanza(const Node& node, bool compress) {
  auto body = encode_node(node);
  if (!body) return body;
  Bytes out{0x00};
  if (!compress) {
    out.insert(out.end(), body->begin(), body->end());
    return out;
  }
  out[0] = 0x02;
  uLongf len = compressBound(static_cast<uLong>(body->size()));
  out.resize(1 + len);
  if (compress2(out.data() + 1, &len, body->data(), static_cast<uLong>(body->size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return std::unexpected(CodecError::BadCompression);
  out.resize(1 + len);
  return out;
}

std::expected<Node, DecodeFailure> decode_node(std::span<const std::uint8_t> bytes) { return Reader(bytes).root(); }

std::expected<Node, DecodeFailure> decode_stanza(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return std::unexpected(DecodeFailure{CodecError::UnexpectedEof, 0});
  if (!(frame[0] & 0x02)) return decode_node(frame.subspan(1));
  auto inflated = inflate_all(frame.subspan(1));
  if (!inflated) return std::unexpected(DecodeFailure{inflated.error(), 1});
  return decode_node(*inflated);
}

}  // namespace velmora_test::chat_server
