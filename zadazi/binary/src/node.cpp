#include "zadazi/binary/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cassert>

#include "internal/numbers.h"
#include "zadazi/binary/error.h"
#include "zadazi/binary/token.h"

namespace zadazi::binary {
namespace {

// Tags and keys: static token text when the text is a token, else an owned copy (inline up to 24 bytes).
SmallString name_text(std::string_view s) { return intern_token_str(s); }

template <class N>
const N* find_child(const N& node, std::string_view tag) noexcept {
  const auto* kids = node.children();
  if (kids == nullptr) return nullptr;
  for (const auto& c : *kids) {
    if (c.tag.view() == tag) return &c;
  }
  return nullptr;
}

template <class N>
const N* walk(const N& node, std::initializer_list<std::string_view> path) noexcept {
  const N* cur = &node;
  for (std::string_view t : path) {
    cur = find_child(*cur, t);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// UTF-8 decode with each invalid sequence replaced by U+FFFD (maximal subparts, as the standard asks).
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto err = validate_utf8(bytes);
    if (!err) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, err->valid_up_to));
    out.append("\xEF\xBF\xBD");
    std::size_t skip = err->error_len ? *err->error_len : bytes.size() - err->valid_up_to;
    bytes.remove_prefix(err->valid_up_to + skip);
  }
  return out;
}

std::string_view as_chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

SmallString NodeValue::as_str() const {
  if (is_text()) return text_;
  std::string s;
  write_jid(s, jid_parts());
  return SmallString(s);
}

std::expected<Jid, JidError> NodeValue::to_jid() const {
  if (is_jid()) return Jid(jid_parts());
  return parse_jid(text_.view());
}

void NodeAttrs::insert(SmallString key, NodeValue value) {
  for (auto& e : entries_) {
    if (e.key.view() == key.view()) {
      e.value = std::move(value);
      return;
    }
  }
  entries_.push_back(Attr{std::move(key), std::move(value)});
}

void NodeAttrs::insert_str(std::string_view key, std::string_view short_text) {
  insert(name_text(key), NodeValue::text(SmallString(short_text)));
}

void NodeAttrs::insert_static_text(std::string_view key, std::string_view text) {
  assert(text.size() >= 2 && text.size() <= 8);
  insert_str(key, text);
}

void NodeAttrs::set_id(std::string id) { insert(name_text("id"), NodeValue::text(SmallString(id))); }

const NodeValue* NodeAttrs::find(std::string_view key) const noexcept {
  for (const auto& e : entries_) {
    if (e.key.view() == key) return &e.value;
  }
  return nullptr;
}

Node::Node(std::string_view tag_text) : tag(name_text(tag_text)) {}

std::optional<SmallString> Node::attr_string_owned(std::string_view key) const {
  const NodeValue* v = attrs.find(key);
  if (v == nullptr) return std::nullopt;
  return v->as_str();
}

const Node* Node::child_by_tag(std::string_view t) const noexcept { return find_child(*this, t); }
const Node* Node::child_at_path(std::initializer_list<std::string_view> path) const noexcept {
  return walk(*this, path);
}

std::optional<std::string> Node::content_text() const {
  if (const auto* b = bytes()) return lossy_utf8(as_chars(*b));
  if (const auto* t = text()) return t->str();
  return std::nullopt;
}

NodeRef Node::as_node_ref() const {
  NodeRef r;
  r.tag = SmallString::unowned(tag.view());
  r.attrs.reserve(attrs.size());
  for (const auto& a : attrs) {
    NodeValue v = a.value;
    if (!v.raw_text().is_unowned()) {
      v = v.is_text() ? NodeValue::text(SmallString::unowned(a.value.text_view()))
                      : NodeValue::jid(JidRef{SmallString::unowned(a.value.text_view()), a.value.jid_parts().server,
                                              a.value.jid_parts().agent, a.value.jid_parts().device,
                                              a.value.jid_parts().integrator});
    }
    r.attrs.push_back(Attr{SmallString::unowned(a.key.view()), std::move(v)});
  }
  if (const auto* b = bytes()) {
    r.content = std::span<const std::uint8_t>(b->data(), b->size());
  } else if (const auto* t = text()) {
    r.content = SmallString::unowned(t->view());
  } else if (const auto* kids = children()) {
    std::vector<NodeRef> out;
    out.reserve(kids->size());
    for (const auto& c : *kids) out.push_back(c.as_node_ref());
    r.content = std::move(out);
  }
  return r;
}

Node Node::to_owned_interned(const NodeRef& view) {
  Node n;
  n.tag = name_text(view.tag.view());
  if (view.attrs.size() > 3) n.attrs.reserve(std::bit_ceil(view.attrs.size()));
  for (const auto& a : view.attrs) n.attrs.push_back(Attr{name_text(a.key.view()), a.value.to_owned()});
  if (const auto* b = view.bytes()) {
    n.content = ByteContent(b->begin(), b->end());
  } else if (const auto* t = view.text()) {
    n.content = t->to_owned();
  } else if (const auto* kids = view.children()) {
    std::vector<Node> out;
    out.reserve(kids->size());
    for (const auto& c : *kids) out.push_back(to_owned_interned(c));
    n.content = std::move(out);
  }
  return n;
}

std::optional<SmallString> NodeRef::attr_string(std::string_view key) const {
  const NodeValue* v = attrs.find(key);
  if (v == nullptr) return std::nullopt;
  return v->as_str();
}

const NodeRef* NodeRef::child_by_tag(std::string_view t) const noexcept { return find_child(*this, t); }
const NodeRef* NodeRef::child_at_path(std::initializer_list<std::string_view> path) const noexcept {
  return walk(*this, path);
}

std::optional<std::string> NodeRef::content_text() const {
  if (const auto* b = bytes()) return lossy_utf8(as_chars(*b));
  if (const auto* t = text()) return t->str();
  return std::nullopt;
}

std::optional<NodeView::AttrView> NodeView::attribute_at(std::size_t i) const noexcept {
  const NodeAttrs& a = attrs();
  if (i >= a.size()) return std::nullopt;
  return AttrView{a[i].key.view(), &a[i].value};
}

NodeView::ContentSummary NodeView::content_summary() const noexcept {
  using K = ContentSummary::Kind;
  if (node_ != nullptr) {
    if (const auto* b = node_->bytes()) return {K::Bytes, b->size()};
    if (const auto* t = node_->text()) return {K::Text, t->size()};
    if (const auto* c = node_->children()) return {K::Children, c->size()};
    return {};
  }
  if (const auto* b = ref_->bytes()) return {K::Bytes, b->size()};
  if (const auto* t = ref_->text()) return {K::Text, t->size()};
  if (const auto* c = ref_->children()) return {K::Children, c->size()};
  return {};
}

std::optional<NodeView> NodeView::child_at(std::size_t i) const noexcept {
  if (node_ != nullptr) {
    const auto* c = node_->children();
    if (c == nullptr || i >= c->size()) return std::nullopt;
    return NodeView((*c)[i]);
  }
  const auto* c = ref_->children();
  if (c == nullptr || i >= c->size()) return std::nullopt;
  return NodeView((*c)[i]);
}

void append_redacted_address(std::string& out, const NodeValue& value) {
  if (value.is_jid()) {
    append_redacted_jid(out, value.jid_parts());
  } else {
    append_redacted_address_text(out, value.text_view());
  }
}

namespace {

bool is_address_key(std::string_view k) { return k == "to" || k == "from" || k == "recipient" || k == "participant"; }

template <class T>
std::optional<T> short_number(std::string_view v, std::size_t max_len) {
  if (v.size() > max_len) return std::nullopt;
  auto r = binary_internal::read_unsigned<T>(v);
  if (!r) return std::nullopt;
  return *r;
}

void summarise_attr(std::string& out, std::string_view key, const NodeValue& value) {
  if (value.is_jid()) {
    if (!is_address_key(key)) return;
    out += ' ';
    out += key;
    out += '=';
    append_redacted_jid(out, value.jid_parts());
    return;
  }
  std::string_view v = value.text_view();
  auto put = [&](auto&& write) {
    out += ' ';
    out += key;
    out += '=';
    write();
  };
  if (key == "id" || key == "stanza_id" || key == "message_id") {
    put([&] { append_redacted_id(out, v); });
  } else if (is_address_key(key)) {
    put([&] { append_redacted_address_text(out, v); });
  } else if (key == "v" || key == "retry" || key == "backoff") {
    if (auto n = short_number<std::uint32_t>(v, 10)) put([&] { out += fmt::format("{}", *n); });
  } else if (key == "code" || key == "error" || key == "error_code") {
    if (auto n = short_number<std::uint16_t>(v, 5)) put([&] { out += fmt::format("{}", *n); });
  } else if (key == "type" || key == "text" || key == "stage" || key == "class" || key == "xmlns" || key == "reason" ||
             key == "status") {
    auto n = v.empty() ? std::nullopt : short_number<std::uint16_t>(v, 5);
    if (n) {
      put([&] { out += fmt::format("{}", *n); });
    } else {
      put([&] { append_redacted_value(out, v); });
    }
  }
}

void summarise(std::string& out, NodeView node, int depth, std::size_t& budget) {
  if (budget == 0) {
    out += "...";
    return;
  }
  bool last = budget == 1;
  --budget;
  out += '<';
  if (auto known = intern_known_string(node.tag())) {
    out += *known;
  } else {
    out += "unknown";
  }
  for (std::size_t i = 0; i < 16; ++i) {
    auto a = node.attribute_at(i);
    if (!a) break;
    summarise_attr(out, a->key, *a->value);
  }
  out += fmt::format(" attrs={}", node.attribute_count());
  auto content = node.content_summary();
  using K = NodeView::ContentSummary::Kind;
  switch (content.kind) {
    case K::None:
      out += " body=none";
      break;
    case K::Bytes:
      out += fmt::format(" body=bytes({})", content.size);
      break;
    case K::Text:
      out += fmt::format(" body=text({})", content.size);
      break;
    case K::Children: {
      out += fmt::format(" children={}", content.size);
      if (depth <= 1 && !last) {
        out += '[';
        std::size_t count = content.size;
        if (count != 0) {
          if (auto c = node.child_at(0)) summarise(out, *c, depth + 1, budget);
          std::size_t limit = std::min<std::size_t>(count, 8);
          std::size_t i = 1;
          bool more = false;
          for (;;) {
            if (budget == 0) {
              more = true;
              break;
            }
            if (i == limit) {
              more = count > 8;
              break;
            }
            out += ", ";
            if (auto c = node.child_at(i)) summarise(out, *c, depth + 1, budget);
            ++i;
          }
          if (more) out += ", ...";
        }
        out += ']';
      }
      break;
    }
  }
  out += '>';
}

}  // namespace

std::string node_log_summary(NodeView node) {
  std::string out;
  std::size_t budget = 32;
  summarise(out, node, 0, budget);
  return out;
}

NodeBuilder& NodeBuilder::attr_str_core(std::string_view key, std::string_view value) {
  node_.attrs.insert(name_text(key), NodeValue::text(SmallString(value)));
  return *this;
}

NodeBuilder& NodeBuilder::attr_string_core(std::string_view key, std::string value) {
  node_.attrs.insert(name_text(key), NodeValue::text(SmallString(value)));
  return *this;
}

NodeBuilder& NodeBuilder::attr_jid_core(std::string_view key, const Jid& value) {
  node_.attrs.insert(name_text(key), NodeValue::jid(value));
  return *this;
}

NodeBuilder& NodeBuilder::attr_i32(std::string_view key, std::int32_t value) {
  return attr_str_core(key, fmt::format("{}", value));
}

NodeBuilder& NodeBuilder::attr_i64(std::string_view key, std::int64_t value) {
  return attr_str_core(key, fmt::format("{}", value));
}

NodeBuilder& NodeBuilder::attr_version(std::uint64_t version) {
  return attr_str_core("version", fmt::format("{}", version));
}

NodeBuilder& NodeBuilder::attrs(std::initializer_list<std::pair<std::string_view, std::string>> pairs) {
  for (const auto& [k, v] : pairs) attr_string_core(k, v);
  return *this;
}

NodeBuilder& NodeBuilder::attrs(std::vector<std::pair<std::string, std::string>> pairs) {
  for (auto& [k, v] : pairs) attr_string_core(k, std::move(v));
  return *this;
}

NodeBuilder& NodeBuilder::text_content(std::string_view text) {
  node_.content = SmallString(text);
  return *this;
}

NodeBuilder& NodeBuilder::bytes_content(ByteContent bytes) {
  node_.content = std::move(bytes);
  return *this;
}

NodeBuilder& NodeBuilder::children(std::vector<Node> nodes) {
  node_.content = std::move(nodes);
  return *this;
}

}  // namespace zadazi::binary
