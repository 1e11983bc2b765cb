// The stand-in's own stanza model and binary codec, written apart from the client's: a plain owned node,
// an encoder that picks the shortest form of every text (token, packed, address form, bytes) and a strict
// decoder that returns typed errors. Only the token word lists are taken from the client's public tables
// (as data); server names come from the service values.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmora_test/chat_server/crypto.h"

namespace velmora_test::chat_server {

// An address-valued attribute. `form` says how it is written (Auto: as the client writes addresses) and,
// after decoding, how it was written.
struct Address {
  enum class Form : std::uint8_t { Auto, Pair, Ad, Interop, Messenger };
  std::string user;
  std::string server;  // its server name, e.g. "lid" or the phone-number domain
  std::uint16_t device = 0;
  std::uint16_t integrator = 0;
  Form form = Form::Auto;

  // user, ":" device when not 0, "@" server; the server alone for an empty user.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const Address& a, const Address& b) {
    return a.user == b.user && a.server == b.server && a.device == b.device && a.integrator == b.integrator;
  }
};

using Value = std::variant<std::string, Address>;

struct Node {
  using Children = std::vector<Node>;
  using Content = std::variant<std::monostate, Bytes, std::string, Children>;

  std::string tag;
  std::vector<std::pair<std::string, Value>> attrs;
  Content content;

  Node() = default;
  explicit Node(std::string t) : tag(std::move(t)) {}
  Node(std::string t, std::vector<std::pair<std::string, Value>> a, Content c = {})
      : tag(std::move(t)), attrs(std::move(a)), content(std::move(c)) {}

  [[nodiscard]] const Value* attr(std::string_view key) const;
  // Text of a text value, or the text form of an address value.
  [[nodiscard]] std::optional<std::string> attr_text(std::string_view key) const;
  // Sets (replacing in place) or appends.
  Node& set(std::string key, Value value);
  [[nodiscard]] const Children* children() const { return std::get_if<Children>(&content); }
  [[nodiscard]] const Node* child(std::string_view tag) const;
  [[nodiscard]] const Bytes* bytes() const { return std::get_if<Bytes>(&content); }
  [[nodiscard]] const std::string* text() const { return std::get_if<std::string>(&content); }

  friend bool operator==(const Node&, const Node&) = default;
};

// One line of XML-like text for logs and test failures (bytes as hex, at most 64 shown).
[[nodiscard]] std::string to_xml(const Node& node);

enum class CodecError : std::uint8_t {
  UnexpectedEof,
  InvalidNode,
  InvalidToken,
  NonStringKey,
  InvalidUtf8,
  BadAddress,
  TooDeep,
  LeftoverData,
  BadCompression,
  TooLarge,
};
[[nodiscard]] std::string_view codec_error_name(CodecError e);

struct DecodeFailure {
  CodecError error = CodecError::InvalidNode;
  std::size_t position = 0;  // offset in the node bytes where reading failed
  [[nodiscard]] std::string message() const;
};

inline constexpr std::size_t kMaxNesting = 128;

// One node, no flag byte.
[[nodiscard]] std::expected<Bytes, CodecError> encode_node(const Node& node);
// Flag byte then the node; with `compress` the flag is 0x02 and the node bytes are a zlib stream.
[[nodiscard]] std::expected<Bytes, CodecError> encode_stanza(const Node& node, bool compress = false);
// Exactly one node, no flag byte.
[[nodiscard]] std::expected<Node, DecodeFailure> decode_node(std::span<const std::uint8_t> bytes);
// A frame body: flag byte (bit 0x02: zlib), then one node.
[[nodiscard]] std::expected<Node, DecodeFailure> decode_stanza(std::span<const std::uint8_t> frame);

// Token look-up as the encoder does it: (dictionary or -1 for the single-byte table, index).
[[nodiscard]] std::optional<std::pair<int, std::uint8_t>> find_token(std::string_view text);

}  // namespace velmora_test::chat_server
