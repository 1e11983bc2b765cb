#include "zadazi/binary/error.h"

#include <fmt/format.h>
#include <platform/utf8/utf8.h>

#include "internal/numbers.h"
#include "zadazi/base/redaction.h"
#include "zadazi/binary/token.h"

namespace zadazi::binary {
namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string_view io_kind_name(IoErrorKind k) {
  switch (k) {
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::Other:
      break;
  }
  return "Other";
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view text) noexcept {
  const auto fault = platform::utf8::find_utf8_fault({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!fault) return std::nullopt;
  return Utf8Error{fault->valid_up_to, fault->error_len};
}

BinaryError BinaryError::io(IoErrorKind kind, std::string text) {
  BinaryError e(Kind::Io);
  e.io_kind_ = kind;
  e.text_ = std::move(text);
  return e;
}
BinaryError BinaryError::attr_parse(std::string text) {
  BinaryError e(Kind::AttrParse);
  e.text_ = std::move(text);
  return e;
}
BinaryError BinaryError::missing_attr(std::string name) {
  BinaryError e(Kind::MissingAttr);
  e.text_ = std::move(name);
  return e;
}
BinaryError BinaryError::invalid_utf8(Utf8Error u) {
  BinaryError e(Kind::InvalidUtf8);
  e.utf8_ = u;
  return e;
}
BinaryError BinaryError::zlib(std::string text) {
  BinaryError e(Kind::Zlib);
  e.text_ = std::move(text);
  return e;
}
BinaryError BinaryError::jid(JidError j) {
  BinaryError e(Kind::Jid);
  e.jid_ = std::move(j);
  return e;
}
BinaryError BinaryError::attr_list(std::vector<BinaryError> errors) {
  BinaryError e(Kind::AttrList);
  e.list_ = std::move(errors);
  return e;
}

std::string_view binary_error_kind_name(BinaryError::Kind kind) noexcept {
  static constexpr std::string_view kNames[] = {
      "Io",        "InvalidToken",     "InvalidNode",  "NonStringKey",
      "AttrParse", "MissingAttr",      "InvalidUtf8",  "Zlib",
      "Jid",       "UnexpectedEof",    "EmptyData",    "LeftoverData",
      "AttrList",  "MaxDepthExceeded", "PlanMismatch", "UnexpectedFormatByte"};
  return kNames[static_cast<int>(kind)];
}

std::string BinaryError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + text_;
    case Kind::InvalidToken:
      return fmt::format("Invalid token read from stream: {}", number_);
    case Kind::InvalidNode:
      return "Invalid node format";
    case Kind::NonStringKey:
      return "Attribute key was not a string";
    case Kind::AttrParse:
      return "Attribute parsing failed: " + text_;
    case Kind::MissingAttr:
      return "Missing required attribute: " + text_;
    case Kind::InvalidUtf8:
      return "Data is not valid UTF-8: " + utf8_.message();
    case Kind::Zlib:
      return "Zlib decompression error: " + text_;
    case Kind::Jid:
      return "JID parsing error: " + (jid_ ? jid_->message() : std::string());
    case Kind::UnexpectedEof:
      return "Unexpected end of binary data";
    case Kind::EmptyData:
      return "Received empty data where payload was expected";
    case Kind::LeftoverData:
      return fmt::format("Leftover data after decoding: {} bytes", number_);
    case Kind::AttrList: {
      std::string s = "Multiple attribute parsing errors: [";
      for (std::size_t i = 0; i < list_.size(); ++i) {
        if (i != 0) s += ", ";
        s += list_[i].debug_string();
      }
      return s + "]";
    }
    case Kind::MaxDepthExceeded:
      return "Node nesting exceeded the maximum depth";
    case Kind::PlanMismatch:
      return "Exact-marshal encode diverged from its size plan";
    case Kind::UnexpectedFormatByte:
      return fmt::format("Packed payload starts with format byte {:#04x}, expected an uncompressed 0x00", number_);
  }
  return {};
}

std::string BinaryError::debug_string() const {
  std::string name(binary_error_kind_name(kind_));
  switch (kind_) {
    case Kind::Io:
      return name + "(Custom { kind: " + std::string(io_kind_name(io_kind_)) + ", error: " + quoted(text_) + " })";
    case Kind::InvalidToken:
    case Kind::LeftoverData:
    case Kind::UnexpectedFormatByte:
      return fmt::format("{}({})", name, number_);
    case Kind::AttrParse:
    case Kind::MissingAttr:
    case Kind::Zlib:
      return name + "(" + quoted(text_) + ")";
    case Kind::InvalidUtf8: {
      std::string len = utf8_.error_len ? fmt::format("Some({})", *utf8_.error_len) : "None";
      return fmt::format("{}(Utf8Error {{ valid_up_to: {}, error_len: {} }})", name, utf8_.valid_up_to, len);
    }
    case Kind::Jid:
      return name + "(" + (jid_ ? jid_->debug_string() : std::string()) + ")";
    case Kind::AttrList: {
      std::string s = name + "([";
      for (std::size_t i = 0; i < list_.size(); ++i) {
        if (i != 0) s += ", ";
        s += list_[i].debug_string();
      }
      return s + "])";
    }
    default:
      return name;
  }
}

BinaryError BinaryError::clone() const {
  switch (kind_) {
    case Kind::Io:
      return io(io_kind_, message().substr(std::string_view("I/O error: ").size()));
    case Kind::Jid:
      return jid(JidError::invalid_format(jid_ ? jid_->message() : std::string()));
    case Kind::AttrList: {
      std::vector<BinaryError> copies;
      copies.reserve(list_.size());
      for (const auto& e : list_) copies.push_back(e.clone());
      return attr_list(std::move(copies));
    }
    default:
      return *this;
  }
}

void append_redacted_id(std::string& out, std::string_view id) { base::append_redaction_tag(out, "id#", id); }

void append_redacted_value(std::string& out, std::string_view value) {
  if (value.size() <= 5) {
    if (auto n = binary_internal::read_unsigned<std::uint16_t>(value)) {
      out += fmt::format("{}", *n);
      return;
    }
  }
  if (auto word = intern_known_string(value)) {
    out.append(*word);
    return;
  }
  if (value.empty()) {
    out += "empty";
    return;
  }
  out += fmt::format("other(len={})", value.size());
}

std::string redacted_id(std::string_view id) {
  std::string s;
  append_redacted_id(s, id);
  return s;
}

std::string redacted_value(std::string_view value) {
  std::string s;
  append_redacted_value(s, value);
  return s;
}

}  // namespace zadazi::binary
