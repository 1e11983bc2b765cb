// Stanza nodes. `Node` owns its data: builders make it, the encoder writes it, tasks hand it on.
// `NodeRef` is a read-only view whose texts and bytes borrow from a buffer (a received frame, or the
// `Node` it was made from) and must not outlive it. Tags and keys written by code and by
// `to_owned_interned` are static token texts where possible, so they cost no allocation.
// `node_log_summary` renders either form on one line without showing ids, numbers or texts in clear.
#pragma once

#include <boost/container/small_vector.hpp>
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

#include "zadazi/base/bytes.h"
#include "zadazi/base/small_string.h"
#include "zadazi/binary/jid.h"

namespace zadazi::binary {

// An attribute value: a text, or an address held in the layout of a Jid (the server byte is kNoServer
// for a text, whose bytes then occupy the user field).
class NodeValue {
 public:
  NodeValue() = default;
  static NodeValue text(SmallString t) {
    NodeValue v;
    v.text_ = std::move(t);
    return v;
  }
  static NodeValue jid(const Jid& j) { return from_parts(SmallString(j.user.view()), j); }
  static NodeValue jid(JidRef j) {
    NodeValue v;
    v.text_ = std::move(j.user);
    v.server_ = static_cast<std::uint8_t>(j.server);
    v.agent_ = j.agent;
    v.device_ = j.device;
    v.integrator_ = j.integrator;
    return v;
  }

  bool is_text() const noexcept { return server_ == kNoServer; }
  bool is_jid() const noexcept { return server_ != kNoServer; }
  // The text of a text value (the user text of an address value).
  std::string_view text_view() const noexcept { return text_.view(); }
  const SmallString& raw_text() const noexcept { return text_; }
  // Makes this a text value and gives its storage, for readers that fill it in place.
  SmallString& mutable_text() noexcept {
    server_ = kNoServer;
    return text_;
  }
  JidParts jid_parts() const noexcept {
    return {text_.view(), static_cast<JidServer>(server_), agent_, device_, integrator_};
  }

  // A text value as is (borrowed when it borrows), an address formatted into owned text.
  SmallString as_str() const;
  // An address copied; a text parsed with parse_jid.
  [[nodiscard]] std::expected<Jid, JidError> to_jid() const;
  // Owned copy of the text.
  SmallString clone_string() const { return text_.to_owned(); }
  // A copy that owns its bytes.
  NodeValue to_owned() const {
    NodeValue v = *this;
    v.text_ = text_.to_owned();
    return v;
  }

  friend bool operator==(const NodeValue& a, const NodeValue& b) noexcept {
    if (a.server_ != b.server_) return false;
    if (a.is_text()) return a.text_ == b.text_;
    return jid_equal(a.jid_parts(), b.jid_parts()) && a.agent_ == b.agent_;
  }

 private:
  static NodeValue from_parts(SmallString user, const Jid& j) {
    NodeValue v;
    v.text_ = std::move(user);
    v.server_ = static_cast<std::uint8_t>(j.server);
    v.agent_ = j.agent;
    v.device_ = j.device;
    v.integrator_ = j.integrator;
    return v;
  }

  SmallString text_;
  std::uint8_t server_ = kNoServer;
  std::uint8_t agent_ = 0;
  std::uint16_t device_ = 0;
  std::uint16_t integrator_ = 0;
};

struct Attr {
  SmallString key;
  NodeValue value;
  friend bool operator==(const Attr&, const Attr&) = default;
};

// Ordered attribute list; its first 3 entries live inside the node.
class NodeAttrs {
 public:
  using Entries = boost::container::small_vector<Attr, 3>;

  // Replaces the value of an existing key in place (keeping its key and position), else appends.
  void insert(SmallString key, NodeValue value);
  void insert_str(std::string_view key, std::string_view short_text);
  // `insert` as the protocol client calls it.
  void insert_client(SmallString key, NodeValue value) { insert(std::move(key), std::move(value)); }
  // A static key with a text of 2 to 8 bytes, held inline (the send path's "addressing_mode").
  void insert_static_text(std::string_view key, std::string_view text);
  // The "id" attribute; an empty string gives the empty text.
  void set_id(std::string id);
  // Appends without looking for the key (the decoder keeps the wire order and duplicates).
  void push_back(Attr a) { entries_.push_back(std::move(a)); }
  Attr& emplace_back() { return entries_.emplace_back(); }
  void reserve(std::size_t n) { entries_.reserve(n); }

  // First entry with that key.
  const NodeValue* find(std::string_view key) const noexcept;
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const Attr& operator[](std::size_t i) const noexcept { return entries_[i]; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  bool is_inline() const noexcept { return entries_.capacity() == 3; }
  const Entries& entries() const noexcept { return entries_; }

  friend bool operator==(const NodeAttrs&, const NodeAttrs&) = default;

 private:
  Entries entries_;
};

class Node;
class NodeRef;

using ByteContent = std::vector<std::uint8_t>;

class Node {
 public:
  // Absent, bytes, text, or children.
  using Content = std::variant<std::monostate, ByteContent, SmallString, std::vector<Node>>;

  SmallString tag;
  NodeAttrs attrs;
  Content content;

  Node() = default;
  explicit Node(std::string_view tag_text);

  const NodeValue* attr(std::string_view key) const noexcept { return attrs.find(key); }
  // The attribute as text (a formatted address for an address value).
  std::optional<SmallString> attr_string_owned(std::string_view key) const;
  bool has_content() const noexcept { return content.index() != 0; }
  const ByteContent* bytes() const noexcept { return std::get_if<ByteContent>(&content); }
  const SmallString* text() const noexcept { return std::get_if<SmallString>(&content); }
  const std::vector<Node>* children() const noexcept { return std::get_if<std::vector<Node>>(&content); }
  const Node* child_by_tag(std::string_view t) const noexcept;
  const Node* child_at_path(std::initializer_list<std::string_view> path) const noexcept;
  // Bytes decoded as UTF-8 (invalid sequences replaced by U+FFFD) or text; none otherwise.
  std::optional<std::string> content_text() const;

  // A view that borrows from this node.
  NodeRef as_node_ref() const;
  // A deep owned copy; tags and keys that are tokens become static texts.
  static Node to_owned_interned(const NodeRef& view);

  friend bool operator==(const Node&, const Node&) = default;
};

class NodeRef {
 public:
  using Content = std::variant<std::monostate, std::span<const std::uint8_t>, SmallString, std::vector<NodeRef>>;

  SmallString tag;
  NodeAttrs attrs;
  Content content;

  const NodeValue* attr(std::string_view key) const noexcept { return attrs.find(key); }
  std::optional<SmallString> attr_string(std::string_view key) const;
  bool has_content() const noexcept { return content.index() != 0; }
  const std::span<const std::uint8_t>* bytes() const noexcept {
    return std::get_if<std::span<const std::uint8_t>>(&content);
  }
  const SmallString* text() const noexcept { return std::get_if<SmallString>(&content); }
  const std::vector<NodeRef>* children() const noexcept { return std::get_if<std::vector<NodeRef>>(&content); }
  const NodeRef* child_by_tag(std::string_view t) const noexcept;
  const NodeRef* child_at_path(std::initializer_list<std::string_view> path) const noexcept;
  std::optional<std::string> content_text() const;
  Node to_owned() const { return Node::to_owned_interned(*this); }
};

// A handle to the sub-range `part` of `frame` (shared, no copy); empty for an empty range.
inline base::Bytes node_bytes_subslice(const base::Bytes& frame, std::span<const std::uint8_t> part) noexcept {
  return frame.slice_ref(part);
}

// The read interface common to both forms.
class NodeView {
 public:
  struct AttrView {
    std::string_view key;
    const NodeValue* value;
  };
  struct ContentSummary {
    enum class Kind : std::uint8_t { None, Bytes, Text, Children } kind = Kind::None;
    std::size_t size = 0;
  };

  NodeView(const Node& n) noexcept : node_(&n) {}    // NOLINT
  NodeView(const NodeRef& n) noexcept : ref_(&n) {}  // NOLINT

  std::string_view tag() const noexcept { return node_ ? node_->tag.view() : ref_->tag.view(); }
  std::size_t attribute_count() const noexcept { return attrs().size(); }
  std::optional<AttrView> attribute_at(std::size_t i) const noexcept;
  ContentSummary content_summary() const noexcept;
  std::optional<NodeView> child_at(std::size_t i) const noexcept;

 private:
  const NodeAttrs& attrs() const noexcept { return node_ ? node_->attrs : ref_->attrs; }
  const Node* node_ = nullptr;
  const NodeRef* ref_ = nullptr;
};

// One-line, privacy-preserving summary (at most 32 nodes, children listed for two levels, 8 per list).
std::string node_log_summary(NodeView node);
// Log-safe form of an attribute value that should hold an address.
void append_redacted_address(std::string& out, const NodeValue& value);

// Builds a Node step by step. Tags and keys that are tokens are kept as static texts.
class NodeBuilder {
 public:
  explicit NodeBuilder(std::string_view tag) : node_(tag) {}

  NodeBuilder& attr_str_core(std::string_view key, std::string_view value);
  NodeBuilder& attr_string_ref_core(std::string_view key, std::string_view value) { return attr_str_core(key, value); }
  NodeBuilder& attr_string_core(std::string_view key, std::string value);
  NodeBuilder& attr_jid_core(std::string_view key, const Jid& value);
  NodeBuilder& attr_i32(std::string_view key, std::int32_t value);
  NodeBuilder& attr_i64(std::string_view key, std::int64_t value);
  NodeBuilder& attrs(std::initializer_list<std::pair<std::string_view, std::string>> pairs);
  NodeBuilder& attrs(std::vector<std::pair<std::string, std::string>> pairs);
  NodeBuilder& group_jid(const Jid& group) { return attr_jid_core("group-jid", group); }
  NodeBuilder& attr_to(const Jid& to) { return attr_jid_core("to", to); }
  NodeBuilder& attr_version(std::uint64_t version);

  NodeBuilder& text_content(std::string_view text);
  NodeBuilder& bytes_content(ByteContent bytes);
  NodeBuilder& children(std::vector<Node> nodes);

  Node build() { return std::move(node_); }

 private:
  Node node_;
};

}  // namespace zadazi::binary
