#include "zadazi/json/reader.h"

#include <platform/utf8/utf8.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <unordered_set>

namespace zadazi::json {
namespace {

std::string_view default_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Syntax:
      return "not JSON";
    case ErrorKind::UnexpectedType:
      return "unexpected type";
    case ErrorKind::OutOfRange:
      return "number out of range";
    case ErrorKind::DuplicateKey:
      return "duplicate key";
    case ErrorKind::TooDeep:
      return "nesting too deep";
    case ErrorKind::TooLong:
      return "array too long";
    case ErrorKind::TrailingData:
      return "trailing data";
    case ErrorKind::InvalidString:
      return "invalid string";
    case ErrorKind::UnknownKey:
      return "unknown key";
    case ErrorKind::MissingKey:
      return "missing key";
    case ErrorKind::Invalid:
      return "invalid value";
  }
  return "invalid value";
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s) noexcept {
  const auto lead = static_cast<unsigned char>(s[0]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || s.size() < length) return 0;
  return platform::utf8::is_valid(s.substr(0, length)) ? length : 0;
}

// Restores the depth however the container read ends.
class DepthGuard {
 public:
  explicit DepthGuard(std::uint32_t& depth) noexcept : depth_(depth) {}
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  ~DepthGuard() { --depth_; }

 private:
  std::uint32_t& depth_;
};

}  // namespace

std::string Error::message() const {
  std::string out(detail_.empty() ? default_text(kind_) : std::string_view(detail_));
  out += " at offset ";
  out += std::to_string(offset_);
  return out;
}

void Reader::skip_space() noexcept {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

Result<void> Reader::expect(char c) {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(error(ErrorKind::Syntax, "unexpected end of text"));
  if (text_[pos_] != c) {
    return std::unexpected(error(ErrorKind::Syntax, std::string("expected '") + c + "'"));
  }
  ++pos_;
  return {};
}

Result<Kind> Reader::peek() {
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(error(ErrorKind::Syntax, "unexpected end of text"));
  const char c = text_[pos_];
  switch (c) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Bool;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (c == '-' || is_digit(c)) return Kind::Number;
      return std::unexpected(error(ErrorKind::Syntax, "unexpected character"));
  }
}

namespace {

Result<void> want(Reader& reader, Result<Kind> got, Kind wanted) {
  if (!got) return std::unexpected(got.error());
  if (*got != wanted) {
    return std::unexpected(reader.error(
        ErrorKind::UnexpectedType,
        std::string("expected a ") + std::string(kind_name(wanted)) + ", found a " + std::string(kind_name(*got))));
  }
  return {};
}

}  // namespace

Result<void> Reader::null() {
  if (auto ok = want(*this, peek(), Kind::Null); !ok) return ok;
  if (text_.substr(pos_, 4) != "null") return std::unexpected(error(ErrorKind::Syntax, "bad literal"));
  pos_ += 4;
  return {};
}

Result<bool> Reader::boolean() {
  if (auto ok = want(*this, peek(), Kind::Bool); !ok) return std::unexpected(ok.error());
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  return std::unexpected(error(ErrorKind::Syntax, "bad literal"));
}

Result<bool> Reader::take_null() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Null) return false;
  if (auto ok = null(); !ok) return std::unexpected(ok.error());
  return true;
}

Result<std::string_view> Reader::number_text() {
  const std::size_t start = pos_;
  const auto at = [&](std::size_t i) { return i < text_.size() ? text_[i] : '\0'; };
  std::size_t i = pos_;
  if (at(i) == '-') ++i;
  if (at(i) == '0') {
    ++i;
    if (is_digit(at(i))) return std::unexpected(Error(ErrorKind::Syntax, start, "leading zero in a number"));
  } else if (is_digit(at(i))) {
    while (is_digit(at(i))) ++i;
  } else {
    return std::unexpected(Error(ErrorKind::Syntax, start, "bad number"));
  }
  if (at(i) == '.') {
    ++i;
    if (!is_digit(at(i))) return std::unexpected(Error(ErrorKind::Syntax, start, "bad number"));
    while (is_digit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (!is_digit(at(i))) return std::unexpected(Error(ErrorKind::Syntax, start, "bad number"));
    while (is_digit(at(i))) ++i;
  }
  pos_ = i;
  return text_.substr(start, i - start);
}

Result<std::int64_t> Reader::integer(std::int64_t min, std::int64_t max) {
  if (auto ok = want(*this, peek(), Kind::Number); !ok) return std::unexpected(ok.error());
  const std::size_t start = pos_;
  auto text = number_text();
  if (!text) return std::unexpected(text.error());
  if (text->find_first_of(".eE") != std::string_view::npos) {
    return std::unexpected(Error(ErrorKind::OutOfRange, start, "not an integer"));
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < min || value > max) {
    return std::unexpected(Error(ErrorKind::OutOfRange, start,
                                 "number out of range [" + std::to_string(min) + ", " + std::to_string(max) + "]"));
  }
  return value;
}

Result<std::uint64_t> Reader::unsigned_integer(std::uint64_t max) {
  if (auto ok = want(*this, peek(), Kind::Number); !ok) return std::unexpected(ok.error());
  const std::size_t start = pos_;
  auto text = number_text();
  if (!text) return std::unexpected(text.error());
  if (text->find_first_of(".eE") != std::string_view::npos) {
    return std::unexpected(Error(ErrorKind::OutOfRange, start, "not an integer"));
  }
  // "-0" is zero; any other negative fails to parse below.
  if (*text == "-0") return std::uint64_t{0};
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value > max) {
    return std::unexpected(Error(ErrorKind::OutOfRange, start, "number out of range [0, " + std::to_string(max) + "]"));
  }
  return value;
}

Result<std::string> Reader::string() {
  if (auto ok = want(*this, peek(), Kind::String); !ok) return std::unexpected(ok.error());
  ++pos_;
  std::string out;
  while (true) {
    // Copies the plain run up to the next quote, escape, control or non-ASCII byte in one go.
    std::size_t run = pos_;
    while (run < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ >= text_.size()) return std::unexpected(error(ErrorKind::Syntax, "unterminated string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return std::unexpected(error(ErrorKind::InvalidString, "control character in a string"));
    if (c >= 0x80) {
      const std::size_t length = utf8_length(text_.substr(pos_));
      if (length == 0) return std::unexpected(error(ErrorKind::InvalidString, "invalid UTF-8"));
      out.append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    // An escape.
    if (pos_ + 1 >= text_.size()) return std::unexpected(error(ErrorKind::Syntax, "unterminated string"));
    const char e = text_[pos_ + 1];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u':
        break;
      default:
        return std::unexpected(error(ErrorKind::InvalidString, "bad escape"));
    }
    if (e != 'u') {
      pos_ += 2;
      continue;
    }
    const auto hex4 = [&](std::size_t at) -> int {
      if (at + 4 > text_.size()) return -1;
      int v = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        const int h = hex_value(text_[at + i]);
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      return v;
    };
    const int first = hex4(pos_ + 2);
    if (first < 0) return std::unexpected(error(ErrorKind::InvalidString, "bad \\u escape"));
    std::uint32_t cp = static_cast<std::uint32_t>(first);
    std::size_t consumed = 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::unexpected(error(ErrorKind::InvalidString, "lone low surrogate"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const std::size_t next = pos_ + 6;
      const int second =
          (next + 1 < text_.size() && text_[next] == '\\' && text_[next + 1] == 'u') ? hex4(next + 2) : -1;
      if (second < 0xDC00 || second > 0xDFFF) {
        return std::unexpected(error(ErrorKind::InvalidString, "lone high surrogate"));
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
      consumed = 12;
    }
    append_utf8(out, cp);
    pos_ += consumed;
  }
}

Result<void> Reader::enter() {
  if (depth_ >= limits_.max_depth) {
    return std::unexpected(error(ErrorKind::TooDeep, "nesting deeper than " + std::to_string(limits_.max_depth)));
  }
  ++depth_;
  return {};
}

Result<void> Reader::for_each_member(const std::function<Result<void>(std::string_view, Reader&)>& member) {
  if (auto ok = want(*this, peek(), Kind::Object); !ok) return ok;
  if (auto ok = enter(); !ok) return ok;
  const DepthGuard guard(depth_);
  ++pos_;
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    return {};
  }
  std::unordered_set<std::string> seen;
  while (true) {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::unexpected(error(ErrorKind::Syntax, "expected a key"));
    const std::size_t key_at = pos_;
    auto key = string();
    if (!key) return std::unexpected(key.error());
    if (seen.contains(*key)) {
      return std::unexpected(Error(ErrorKind::DuplicateKey, key_at, "duplicate key \"" + *key + "\""));
    }
    if (auto ok = expect(':'); !ok) return ok;
    if (auto ok = member(*key, *this); !ok) return ok;
    seen.insert(std::move(*key));
    skip_space();
    if (pos_ >= text_.size()) return std::unexpected(error(ErrorKind::Syntax, "unexpected end of text"));
    if (text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (text_[pos_] == '}') {
      ++pos_;
      return {};
    }
    return std::unexpected(error(ErrorKind::Syntax, "expected ',' or '}'"));
  }
}

Result<void> Reader::for_each_element(const std::function<Result<void>(std::size_t, Reader&)>& element) {
  return for_each_element(limits_.max_array, element);
}

Result<void> Reader::for_each_element(std::size_t cap,
                                      const std::function<Result<void>(std::size_t, Reader&)>& element) {
  if (auto ok = want(*this, peek(), Kind::Array); !ok) return ok;
  if (auto ok = enter(); !ok) return ok;
  const DepthGuard guard(depth_);
  const std::size_t limit = std::min(cap, limits_.max_array);
  ++pos_;
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    return {};
  }
  for (std::size_t index = 0;; ++index) {
    skip_space();
    if (index >= limit) {
      return std::unexpected(error(ErrorKind::TooLong, "array longer than " + std::to_string(limit)));
    }
    if (auto ok = element(index, *this); !ok) return ok;
    skip_space();
    if (pos_ >= text_.size()) return std::unexpected(error(ErrorKind::Syntax, "unexpected end of text"));
    if (text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (text_[pos_] == ']') {
      ++pos_;
      return {};
    }
    return std::unexpected(error(ErrorKind::Syntax, "expected ',' or ']'"));
  }
}

Result<void> Reader::skip() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::Null:
      return null();
    case Kind::Bool: {
      auto b = boolean();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case Kind::Number: {
      auto text = number_text();
      if (!text) return std::unexpected(text.error());
      return {};
    }
    case Kind::String: {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case Kind::Array:
      return for_each_element([](std::size_t, Reader& r) { return r.skip(); });
    case Kind::Object:
      return for_each_member([](std::string_view, Reader& r) { return r.skip(); });
  }
  return {};
}

Result<void> Reader::finish() {
  skip_space();
  if (pos_ != text_.size()) return std::unexpected(error(ErrorKind::TrailingData, "data after the value"));
  return {};
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace zadazi::json
