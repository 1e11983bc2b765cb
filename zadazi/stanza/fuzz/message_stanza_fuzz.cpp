// Builds a message stanza from a line script and reads its envelope; the parser must never fail hard.
// Lines: "tag T" renames the stanza, "key=value" adds a text attribute, "key:=value" an address attribute
// (text when it does not read as one), "@a/b key=value" does the same on the child path a/b (children
// made on first use), "@a/b #hex" gives that child byte content.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/stanza/message_info.h"

namespace {

using zadazi::binary::Node;
using zadazi::binary::NodeValue;

Node* child_at(Node& root, std::string_view path) {
  Node* at = &root;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view tag = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!std::holds_alternative<std::vector<Node>>(at->content)) at->content = std::vector<Node>{};
    auto& kids = std::get<std::vector<Node>>(at->content);
    Node* found = nullptr;
    for (auto& k : kids)
      if (k.tag.view() == tag) found = &k;
    if (found == nullptr) found = &kids.emplace_back(tag);
    at = found;
  }
  return at;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void apply(Node& root, std::string_view line) {
  if (line.starts_with("tag ")) {
    root.tag = line.substr(4);
    return;
  }
  Node* target = &root;
  if (line.starts_with("@")) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    target = child_at(root, line.substr(1, space - 1));
    line = line.substr(space + 1);
    if (line.starts_with("#")) {
      std::vector<std::uint8_t> bytes;
      for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
        const int hi = hex(line[i]), lo = hex(line[i + 1]);
        if (hi < 0 || lo < 0) break;
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
      }
      target->content = std::move(bytes);
      return;
    }
  }
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  const bool as_address = eq > 0 && line[eq - 1] == ':';
  const std::string_view key = line.substr(0, as_address ? eq - 1 : eq);
  const std::string_view value = line.substr(eq + 1);
  NodeValue v = NodeValue::text(zadazi::base::SmallString(value));
  if (as_address) {
    if (auto j = zadazi::binary::parse_jid(value)) v = NodeValue::jid(*j);
  }
  target->attrs.push_back({zadazi::base::SmallString(key), std::move(v)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  Node node("message");
  std::size_t start = 0;
  for (int lines = 0; start <= script.size() && lines < 256; ++lines) {
    const std::size_t end = script.find('\n', start);
    apply(node, script.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const zadazi::binary::Jid own_pn("15550001111", zadazi::binary::JidServer::Pn);
  const std::optional<zadazi::binary::Jid> own_lid = zadazi::binary::Jid("90001", zadazi::binary::JidServer::Lid);
  auto info = zadazi::stanza::parse_message_stanza(node, own_pn, own_lid);
  if (info) {
    if (info->id.empty()) __builtin_trap();  // an envelope always has an id
    const zadazi::stanza::MessageInfo copy = *info;
    if (!(copy == *info)) __builtin_trap();
    (void)copy.wants_delivery_receipt();
    (void)copy.involves_bot();
  } else {
    (void)info.error().message();
  }
  (void)zadazi::stanza::parse_message_stanza(node, zadazi::binary::Jid(), std::nullopt);
  return 0;
}
