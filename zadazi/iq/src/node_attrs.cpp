#include "zadazi/iq/node_attrs.h"

namespace zadazi::iq {

std::optional<binary::Jid> jid_attr(const binary::Node& node, std::string_view key) {
  const binary::NodeValue* v = node.attr(key);
  if (v == nullptr) return std::nullopt;
  auto jid = v->to_jid();
  if (!jid) return std::nullopt;
  return std::move(*jid);
}

}  // namespace zadazi::iq
