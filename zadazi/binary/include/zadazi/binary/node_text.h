// The one-line text form of a node: its tag, its attributes in order with their values as text, and its
// content rendered as text lines (printable text escaped, other bytes by their length, children in the same
// form). The form shows values in full: it is for diagnostics of nodes the client built itself; logs of
// received nodes use node_log_summary.
#pragma once

#include <string>
#include <vector>

#include "zadazi/binary/node.h"

namespace zadazi::binary {

// A string value unchanged; an address in its general text form.
[[nodiscard]] std::string node_value_text(const NodeValue& value);
// "<tag k=\"v\">content</tag>", or "<tag k=\"v\"/>" without content.
[[nodiscard]] std::string fmt_compact(const Node& node);
// The content as lines: valid UTF-8 text without control characters, escaped; other bytes as
// "<!-- N bytes -->"; each child through fmt_compact. Each line is indented by `indent` spaces.
[[nodiscard]] std::vector<std::string> render_node_content(const Node& node, std::size_t indent = 0);

}  // namespace zadazi::binary
