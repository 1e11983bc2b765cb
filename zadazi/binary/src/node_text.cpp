#include "zadazi/binary/node_text.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace zadazi::binary {

namespace {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF) and no control character.
bool printable_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
    i += len;
  }
  return true;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string text_line(std::string_view text) {
  if (printable_utf8(text)) return escaped(text);
  return "<!-- " + std::to_string(text.size()) + " bytes -->";
}

}  // namespace

std::string node_value_text(const NodeValue& value) { return std::string(value.as_str().view()); }

std::vector<std::string> render_node_content(const Node& node, std::size_t indent) {
  const std::string pad(indent, ' ');
  std::vector<std::string> lines;
  if (const auto* bytes = node.bytes()) {
    lines.push_back(pad + text_line(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
  } else if (const auto* text = node.text()) {
    lines.push_back(pad + text_line(text->view()));
  } else if (const auto* children = node.children()) {
    for (const Node& child : *children) lines.push_back(pad + fmt_compact(child));
  }
  return lines;
}

std::string fmt_compact(const Node& node) {
  std::string out = "<";
  out += node.tag.view();
  for (const Attr& attr : node.attrs) {
    out += ' ';
    out += attr.key.view();
    out += "=\"";
    out += node_value_text(attr.value);
    out += '"';
  }
  if (!node.has_content()) return out + "/>";
  out += '>';
  for (const auto& line : render_node_content(node)) out += line;
  out += "</";
  out += node.tag.view();
  out += '>';
  return out;
}

}  // namespace zadazi::binary
