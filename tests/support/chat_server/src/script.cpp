#include "velmora_test/chat_server/script.h"

#include "zadazi/base/service_values.h"

namespace velmora_test::chat_server {

bool Matcher::matches(const Node& node) const {
  if (!tag.empty() && node.tag != tag) return false;
  for (const auto& [key, value] : attrs)
    if (node.attr_text(key) != value) return false;
  for (const auto& c : children)
    if (!node.child(c)) return false;
  return !predicate || predicate(node);
}

std::string Matcher::describe() const {
  if (!label.empty()) return label;
  std::string out = "<" + (tag.empty() ? std::string("*") : tag);
  for (const auto& [k, v] : attrs) out += " " + k + "=\"" + v + "\"";
  if (!children.empty()) {
    out += " with";
    for (const auto& c : children) out += " <" + c + ">";
  }
  if (predicate) out += " (and a condition)";
  return out + ">";
}

Matcher match(std::string tag, std::vector<std::pair<std::string, std::string>> attrs) {
  Matcher m;
  m.tag = std::move(tag);
  m.attrs = std::move(attrs);
  return m;
}

Matcher match_any() { return Matcher{}; }

Matcher match_iq(std::string type, std::string xmlns) {
  return match("iq", {{"type", std::move(type)}, {"xmlns", std::move(xmlns)}});
}

Node iq_result(const Node& request, Node::Content content) {
  Node n("iq");
  n.set("from", request.attr_text("to").value_or(std::string(zadazi::base::service::kPnServer)));
  if (auto id = request.attr_text("id")) n.set("id", *id);
  n.set("type", std::string("result"));
  n.content = std::move(content);
  return n;
}

Node iq_error(const Node& request, int code, std::string text) {
  Node n = iq_result(request);
  n.set("type", std::string("error"));
  n.content = Node::Children{Node("error", {{"code", std::to_string(code)}, {"text", std::move(text)}})};
  return n;
}

std::string describe(const Step& s) {
  struct Visit {
    std::string operator()(const step::Send& x) const { return "send " + to_xml(x.node); }
    std::string operator()(const step::SendBatch& x) const {
      return "send " + std::to_string(x.nodes.size()) + " stanzas together";
    }
    std::string operator()(const step::Expect& x) const { return "expect " + x.match.describe(); }
    std::string operator()(const step::Respond& x) const { return "answer " + x.match.describe(); }
    std::string operator()(const step::Wait& x) const { return "wait " + std::to_string(x.duration.count()) + " ms"; }
    std::string operator()(const step::Stall& x) const {
      return x.duration ? "stall " + std::to_string(x.duration->count()) + " ms" : "stall";
    }
    std::string operator()(const step::Drop&) const { return "drop the connection"; }
    std::string operator()(const step::Close& x) const { return "close with " + std::to_string(x.code); }
    std::string operator()(const step::Garbage& x) const {
      return "garbage frame of " + std::to_string(x.length) + " bytes";
    }
    std::string operator()(const step::Truncated& x) const {
      return "frame of " + std::to_string(x.announced) + " bytes cut after " + std::to_string(x.sent);
    }
    std::string operator()(const step::Undecodable&) const { return "undecodable stanza"; }
    std::string operator()(const step::Raw& x) const {
      return "raw " + std::string(x.binary ? "binary" : "text") + " message of " + std::to_string(x.bytes.size()) +
             " bytes";
    }
    std::string operator()(const step::Run&) const { return "run a hook"; }
  };
  return std::visit(Visit{}, s);
}

}  // namespace velmora_test::chat_server
