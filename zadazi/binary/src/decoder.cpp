#include "zadazi/binary/decoder.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/reader.h"
#include "zadazi/base/try.h"
#include "zadazi/binary/encoder.h"
#include "zadazi/binary/token.h"

namespace zadazi::binary_internal {
namespace {

using binary::Attr;
using binary::Jid;
using binary::JidRef;
using binary::JidServer;
using binary::NodeValue;
using binary::SmallString;
namespace m = binary::marker;

using Text = std::optional<SmallString>;  // none: the null item

std::unexpected<BinaryError> eof() { return std::unexpected(BinaryError::unexpected_eof()); }

std::expected<std::uint8_t, BinaryError> byte(Cursor& c) {
  if (c.remaining() < 1) return eof();
  return c.data[c.pos++];
}

std::expected<std::uint32_t, BinaryError> be(Cursor& c, std::size_t n) {
  if (c.remaining() < n) return eof();
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | c.data[c.pos++];
  return v;
}

std::string_view chars(std::span<const std::uint8_t> s) { return {reinterpret_cast<const char*>(s.data()), s.size()}; }

// Length of a binary item whose marker was `b`.
std::expected<std::size_t, BinaryError> binary_length(Cursor& c, std::uint8_t b) {
  TRY_ASSIGN(n, b == m::kBinary8 ? be(c, 1) : b == m::kBinary20 ? be(c, 3) : be(c, 4));
  std::size_t len = b == m::kBinary20 ? (n & 0x0FFFFF) : n;
  if (c.remaining() < len) return eof();
  return len;
}

std::expected<std::span<const std::uint8_t>, BinaryError> binary_bytes(Cursor& c, std::uint8_t b) {
  TRY_ASSIGN(len, binary_length(c, b));
  auto s = c.data.subspan(c.pos, len);
  c.pos += len;
  return s;
}

bool is_jid_marker(std::uint8_t b) {
  return b == m::kInteropJid || b == m::kMessengerJid || b == m::kAdJid || b == m::kJidPair;
}

// Packed text; with `build` false only validates (nibble bytes still checked, hex bytes not inspected).
std::expected<SmallString, BinaryError> read_packed(Cursor& c, std::uint8_t format, bool build) {
  TRY_ASSIGN(h, byte(c));
  std::size_t n = h & 0x7F;
  if (c.remaining() < n) return eof();
  bool nibble = format == m::kNibble8;
  char scratch[256];
  std::size_t len = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = c.data[c.pos + i];
    for (std::uint8_t v : {static_cast<std::uint8_t>(b >> 4), static_cast<std::uint8_t>(b & 0x0F)}) {
      char ch;
      if (nibble) {
        if (v >= 12 && v <= 14) return std::unexpected(BinaryError::invalid_token(v));
        ch = v < 10 ? static_cast<char>('0' + v) : v == 10 ? '-' : v == 11 ? '.' : '\0';
      } else {
        if (!build) break;
        ch = v < 10 ? static_cast<char>('0' + v) : static_cast<char>('A' + v - 10);
      }
      scratch[len++] = ch;
    }
  }
  c.pos += n;
  if (!build) return SmallString();
  if ((h & 0x80) != 0 && len > 0) --len;
  return SmallString(std::string_view(scratch, len));
}

std::expected<Text, BinaryError> read_value(Cursor& c, bool in_jid, bool build);
std::expected<bool, BinaryError> read_text(Cursor& c, bool in_jid, bool build, SmallString& out);

std::expected<JidRef, BinaryError> read_jid(Cursor& c, std::uint8_t marker, bool build) {
  auto part = [&]() { return read_value(c, true, build); };
  JidRef j;
  switch (marker) {
    case m::kInteropJid:
    case m::kMessengerJid: {
      // Values that are more than a few bytes stay in their result: moving them out would cost a copy.
      auto user = part();
      TRY(user);
      if (!*user) return std::unexpected(BinaryError::invalid_node());
      TRY_ASSIGN(device, be(c, 2));
      std::uint32_t integrator = 0;
      if (marker == m::kInteropJid) {
        TRY_ASSIGN(i, be(c, 2));
        integrator = i;
      }
      // The server must be checked even when skipping, so read it whole.
      const auto server = read_value(c, true, true);
      TRY(server);
      std::string_view expected = marker == m::kInteropJid ? "interop" : "msgr";
      if (!*server || (*server)->view() != expected) return std::unexpected(BinaryError::invalid_node());
      j.user = std::move(**user);
      j.server = marker == m::kInteropJid ? JidServer::Interop : JidServer::Messenger;
      j.device = static_cast<std::uint16_t>(device);
      j.integrator = static_cast<std::uint16_t>(integrator);
      return j;
    }
    case m::kAdJid: {
      TRY_ASSIGN(domain, byte(c));
      TRY_ASSIGN(device, byte(c));
      auto user = part();
      TRY(user);
      if (!*user) return std::unexpected(BinaryError::invalid_node());
      std::uint8_t d = domain;
      if (d == 0) {
        j.server = JidServer::Pn;
      } else if (d == 1) {
        j.server = JidServer::Lid;
      } else if (d == 0x81) {
        j.server = JidServer::HostedLid;
      } else if ((d & 0x80) != 0 && (d & 0x01) == 0) {
        j.server = JidServer::Hosted;
      } else {
        return std::unexpected(
            BinaryError::attr_parse(fmt::format("read_ad_jid - Invalid domain type encoding {}", d)));
      }
      j.user = std::move(**user);
      j.device = device;
      return j;
    }
    default: {  // JID_PAIR
      auto user = part();
      TRY(user);
      const auto server = read_value(c, true, true);
      TRY(server);
      std::string_view server_text = *server ? (*server)->view() : std::string_view();
      auto kind = binary::jid_server_from_name(server_text);
      if (!kind) {
        return std::unexpected(
            BinaryError::attr_parse(fmt::format("JID_PAIR unknown server ({} bytes)", server_text.size())));
      }
      if (*user) j.user = std::move(**user);
      j.server = *kind;
      return j;
    }
  }
}

SmallString jid_text(const JidRef& j) {
  std::string s;
  binary::write_jid(s, j.parts());
  return SmallString(s);
}

// A text item into `out` (left alone for the null item; written only when building). Tokens are static,
// bytes borrowed (validated as UTF-8), packed and address texts owned. Answers whether it was a text.
std::expected<bool, BinaryError> read_text(Cursor& c, bool in_jid, bool build, SmallString& out) {
  TRY_ASSIGN(b, byte(c));
  std::uint8_t v = b;
  if (v == m::kNull) return false;
  if (v < m::kDictionary0) {
    if (build) out.set_unowned(binary::single_byte_token(v));
    return true;
  }
  if (v < 240) {
    TRY_ASSIGN(i, byte(c));
    if (build) out.set_unowned(binary::dictionary_token(static_cast<std::uint8_t>(v - m::kDictionary0), i));
    return true;
  }
  if (is_jid_marker(v)) {
    // Address forms do not nest: refusing them here bounds the recursion of hostile input.
    if (in_jid) return std::unexpected(BinaryError::invalid_token(v));
    const auto j = read_jid(c, v, build);
    TRY(j);
    if (build) out = jid_text(*j);
    return true;
  }
  if (v == m::kHex8 || v == m::kNibble8) {
    auto p = read_packed(c, v, build);
    TRY(p);
    if (build) out = std::move(*p);
    return true;
  }
  if (v == m::kBinary8 || v == m::kBinary20 || v == m::kBinary32) {
    TRY_ASSIGN(s, binary_bytes(c, v));
    if (auto err = binary::validate_utf8(chars(s))) return std::unexpected(BinaryError::invalid_utf8(*err));
    if (build) out.set_unowned(chars(s));
    return true;
  }
  return std::unexpected(BinaryError::invalid_token(v));  // 0xF0 to 0xF4, list markers
}

std::expected<Text, BinaryError> read_value(Cursor& c, bool in_jid, bool build) {
  Text t(std::in_place);
  TRY_ASSIGN(r, read_text(c, in_jid, build, *t));
  if (!r) return Text();
  return t;
}

std::expected<void, BinaryError> read_attributes(Cursor& c, std::size_t pairs, binary::NodeAttrs* out) {
  // Never trust the announced count further than the bytes that could hold it (2 bytes per pair at least).
  if (out != nullptr) out->reserve(c.reservable(pairs, 2));
  SmallString scratch;
  for (std::size_t i = 0; i < pairs; ++i) {
    Attr* a = out != nullptr ? &out->emplace_back() : nullptr;
    TRY_ASSIGN(key, read_text(c, false, a != nullptr, a != nullptr ? a->key : scratch));
    if (!key) return std::unexpected(BinaryError::non_string_key());
    if (c.remaining() < 1) return eof();
    std::uint8_t v = c.data[c.pos];
    if (is_jid_marker(v)) {
      ++c.pos;
      auto j = read_jid(c, v, a != nullptr);
      TRY(j);
      if (a != nullptr) a->value = NodeValue::jid(std::move(*j));
    } else {
      // The null item leaves the empty text.
      TRY(read_text(c, false, a != nullptr, a != nullptr ? a->value.mutable_text() : scratch));
    }
  }
  return {};
}

// The header and everything up to the children, written straight into `out` (null: validate only).
std::expected<void, BinaryError> header(Cursor& c, NodeRef* out, bool& has_children, std::size_t& child_count) {
  bool build = out != nullptr;
  has_children = false;
  child_count = 0;
  TRY_ASSIGN(b, byte(c));
  std::size_t size;
  if (b == m::kNull) return std::unexpected(BinaryError::invalid_node());
  if (b == m::kList8) {
    TRY_ASSIGN(s, be(c, 1));
    size = s;
  } else if (b == m::kList16) {
    TRY_ASSIGN(s, be(c, 2));
    size = s;
  } else {
    return std::unexpected(BinaryError::invalid_token(b));
  }
  if (size == 0) return std::unexpected(BinaryError::invalid_node());
  SmallString scratch;
  TRY_ASSIGN(tag, read_text(c, false, build, build ? out->tag : scratch));
  if (!tag) return std::unexpected(BinaryError::invalid_node());
  TRY(read_attributes(c, (size - 1) / 2, build ? &out->attrs : nullptr));
  if (size % 2 == 1) return {};
  TRY_ASSIGN(cb, byte(c));
  std::uint8_t v = cb;
  if (v == m::kNull) return {};
  if (v == m::kList8 || v == m::kList16) {
    TRY_ASSIGN(n, be(c, v == m::kList8 ? 1 : 2));
    has_children = true;
    child_count = n;
    return {};
  }
  if (v == m::kBinary8 || v == m::kBinary20 || v == m::kBinary32) {
    TRY_ASSIGN(s, binary_bytes(c, v));  // content bytes are not checked as UTF-8
    if (build) out->content = s;
    return {};
  }
  --c.pos;  // tokens, packed texts and address forms: read as a value, kept as text
  TRY(read_text(c, false, build, build ? out->content.emplace<SmallString>() : scratch));
  return {};
}

// Decodes into `out` in place, so nodes are never moved while the tree is built.
std::expected<void, BinaryError> decode_into(Cursor& c, std::size_t depth, NodeRef& out) {
  if (depth >= kMaxDepth) return std::unexpected(BinaryError::max_depth_exceeded());
  bool has_children;
  std::size_t count;
  TRY(header(c, &out, has_children, count));
  if (has_children) {
    std::vector<NodeRef> kids;
    // Each child takes at least 3 bytes: cap the reservation by what the input can still hold.
    kids.reserve(c.reservable(count, 3));
    for (std::size_t i = 0; i < count; ++i) {
      TRY(decode_into(c, depth + 1, kids.emplace_back()));
    }
    out.content = std::move(kids);
  }
  return {};
}

}  // namespace

std::expected<NodeHeader, BinaryError> read_node_header(Cursor& c) {
  NodeHeader h;
  TRY(header(c, &h.node, h.has_children, h.child_count));
  return h;
}

std::expected<NodeRef, BinaryError> decode_node(Cursor& c, std::size_t depth) {
  NodeRef n;
  TRY(decode_into(c, depth, n));
  return n;
}

std::expected<void, BinaryError> skip_node(Cursor& c, std::size_t depth) {
  if (depth >= kMaxDepth) return std::unexpected(BinaryError::max_depth_exceeded());
  bool has_children;
  std::size_t count;
  TRY(header(c, nullptr, has_children, count));
  for (std::size_t i = 0; has_children && i < count; ++i) {
    TRY(skip_node(c, depth + 1));
  }
  return {};
}

}  // namespace zadazi::binary_internal

namespace zadazi::binary {

std::expected<NodeRef, BinaryError> unmarshal_node(std::span<const std::uint8_t> body) {
  binary_internal::Cursor c{body, 0};
  auto n = binary_internal::decode_node(c, 0);
  if (!n) return n;
  if (c.remaining() != 0) return std::unexpected(BinaryError::leftover_data(c.remaining()));
  return n;
}

std::expected<void, BinaryError> validate_node(std::span<const std::uint8_t> body) {
  binary_internal::Cursor c{body, 0};
  TRY(binary_internal::skip_node(c, 0));
  if (c.remaining() != 0) return std::unexpected(BinaryError::leftover_data(c.remaining()));
  return {};
}

std::expected<DecodedNode, BinaryError> unmarshal_shared(base::Bytes body) {
  auto n = unmarshal_node(body.span());
  TRY(n);
  return DecodedNode{std::move(body), std::move(*n)};
}

}  // namespace zadazi::binary
