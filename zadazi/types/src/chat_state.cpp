#include "zadazi/types/chat_state.h"

#include "zadazi/binary/attr_parser.h"

namespace zadazi::types {
namespace {

template <typename N>
ChatStateParse parse(const N& node) {
  if (node.tag.view() != "chatstate") return NotChatState{node.tag.str()};
  // The parser's recorded errors are not needed: a missing or bad value is an outcome here.
  binary::AttrParser attrs(node);
  std::optional<binary::Jid> from = attrs.optional_jid("from", false);
  if (!from) {
    if (attrs.find("to", false) != nullptr) return NoSenderWithTo{};
    return NoSenderWithoutTo{};
  }
  ChatStateStanza out{std::move(*from), attrs.optional_jid("participant", false), ChatStateKind::Paused};
  const auto* children = node.children();
  if (children != nullptr && !children->empty()) {
    const auto& first = children->front();
    if (first.tag.view() == "composing") {
      const auto* media = first.attr("media");
      const bool audio = media != nullptr && media->is_text() && media->text_view() == "audio";
      out.kind = audio ? ChatStateKind::Recording : ChatStateKind::Composing;
    }
  }
  return out;
}

}  // namespace

ChatStateParse parse_chatstate(const binary::NodeRef& node) { return parse(node); }
ChatStateParse parse_chatstate(const binary::Node& node) { return parse(node); }

}  // namespace zadazi::types
