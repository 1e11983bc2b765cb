#include "zadazi/base/error.h"

#include <fmt/format.h>

namespace zadazi::base {

std::string ErrorRef::message() const {
  std::string out;
  append_message(out);
  return out;
}

std::string ErrorRef::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

void append_chain_text(std::string& out, ErrorRef first) {
  bool any = false;
  for (ErrorRef link : chain(first)) {
    if (any) out += ": ";
    link.append_message(out);
    any = true;
  }
}

std::string chain_text(ErrorRef first) {
  std::string out;
  append_chain_text(out, first);
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `p`, or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n) {
  unsigned char b = p[0];
  std::size_t width;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (width > n) return 0;
  for (std::size_t k = 1; k < width; ++k) {
    unsigned char c = p[k];
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
  }
  return width;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t width = utf8_sequence(p + i, n - i);
    if (width == 0) {
      out += fmt::format("\\x{{{:02x}}}", c);
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F) are escaped like the C0 ones.
    if (width == 2 && c == 0xC2 && p[i + 1] < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", p[i + 1]);
    } else {
      out.append(text.substr(i, width));
    }
    i += width;
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

void append_optional_debug(std::string& out, const std::string* inner) {
  if (inner == nullptr) {
    out += "None";
    return;
  }
  out += "Some(";
  out += *inner;
  out += ')';
}

void append_duration_debug(std::string& out, std::uint64_t seconds, std::uint32_t nanos) {
  constexpr std::uint32_t kMilli = 1'000'000, kMicro = 1'000;
  std::uint64_t whole;
  std::uint32_t fraction, divisor;
  std::string_view unit;
  if (seconds > 0) {
    whole = seconds, fraction = nanos, divisor = 100'000'000, unit = "s";
  } else if (nanos >= kMilli) {
    whole = nanos / kMilli, fraction = nanos % kMilli, divisor = kMilli / 10, unit = "ms";
  } else if (nanos >= kMicro) {
    whole = nanos / kMicro, fraction = nanos % kMicro, divisor = kMicro / 10, unit = "\u00b5s";
  } else {
    whole = nanos, fraction = 0, divisor = 1, unit = "ns";
  }
  out += fmt::format("{}", whole);
  if (fraction > 0) {
    out.push_back('.');
    while (fraction > 0 && divisor > 0) {
      out.push_back(static_cast<char>('0' + fraction / divisor));
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
}

DebugStruct::DebugStruct(std::string& out, std::string_view name) : out_(out) { out_.append(name); }

DebugStruct& DebugStruct::field(std::string_view name, std::string_view debug_text) {
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_.append(name);
  out_ += ": ";
  out_.append(debug_text);
  return *this;
}

DebugStruct& DebugStruct::field(std::string_view name, ErrorRef error) {
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_.append(name);
  out_ += ": ";
  error.append_debug(out_);
  return *this;
}

void DebugStruct::finish() {
  if (any_) out_ += " }";
}

void append_debug_tuple(std::string& out, std::string_view name, std::string_view inner) {
  out.append(name);
  out.push_back('(');
  out.append(inner);
  out.push_back(')');
}

}  // namespace zadazi::base
