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

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string Utf8Error::debug_string() const {
  std::string len = error_len ? fmt::format("Some({})", *error_len) : "None";
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", valid_up_to, len);
}

std::optional<Utf8Error> validate_utf8(std::string_view text) noexcept {
  const auto fault = platform::utf8::find_utf8_fault({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!fault) return std::nullopt;
  return Utf8Error{fault->valid_up_to, fault->error_len};
}

BinaryError BinaryError::io(base::IoError error) {
  BinaryError e(Kind::Io);
  e.io_ = std::move(error);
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
      return "I/O error: " + io_error().message();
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
      return name + "(" + io_error().debug_string() + ")";
    case Kind::InvalidToken:
    case Kind::LeftoverData:
    case Kind::UnexpectedFormatByte:
      return fmt::format("{}({})", name, number_);
    case Kind::AttrParse:
    case Kind::MissingAttr:
    case Kind::Zlib:
      return name + "(" + quoted(text_) + ")";
    case Kind::InvalidUtf8:
      return name + "(" + utf8_.debug_string() + ")";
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

base::ErrorRef BinaryError::source() const noexcept {
  switch (kind_) {
    case Kind::Io:
      return base::ErrorRef::of(io_error());
    case Kind::InvalidUtf8:
      return base::ErrorRef::of(utf8_);
    case Kind::Jid:
      return jid_ ? base::ErrorRef::of(*jid_) : base::ErrorRef();
    default:
      return {};
  }
}

BinaryError BinaryError::clone() const {
  switch (kind_) {
    case Kind::Io:
      return io(base::IoError(io_error().kind(), io_error().message()));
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

namespace {

std::string_view attr_class_word(std::string_view text) {
  struct Prefix {
    std::string_view prefix, word;
  };
  static constexpr Prefix kPrefixes[] = {{"Failed to parse bool", "bool"},
                                         {"Failed to parse u64", "u64"},
                                         {"Failed to parse i64", "i64"},
                                         {"Invalid JID", "JID"},
                                         {"JID_PAIR", "JID"}};
  for (const auto& p : kPrefixes) {
    if (text.starts_with(p.prefix)) return p.word;
  }
  return "protocol";
}

}  // namespace

void append_redacted_binary_error_text(std::string& out, const BinaryError& error, int depth) {
  constexpr int kMaxDepth = 3;
  constexpr std::size_t kMaxElements = 8;
  switch (error.kind()) {
    case BinaryError::Kind::Io:
      base::append_redacted_io_text(out, error.io_error(), "binary I/O ");
      return;
    case BinaryError::Kind::AttrParse:
      out += "invalid ";
      out += attr_class_word(error.text());
      out += " attribute";
      return;
    case BinaryError::Kind::MissingAttr:
      out += "missing attribute ";
      append_redacted_value(out, error.text());
      return;
    case BinaryError::Kind::Zlib:
      out += "invalid compressed data";
      return;
    case BinaryError::Kind::Jid:
      if (!error.jid_error() || error.jid_error()->kind() == JidError::Kind::InvalidFormat) {
        out += "invalid JID format";
      } else {
        out += "invalid JID component: ";
        out += int_error_message(error.jid_error()->int_error());
      }
      return;
    case BinaryError::Kind::AttrList: {
      const auto& list = error.errors();
      out += fmt::format("{} attribute errors[", list.size());
      if (depth >= kMaxDepth) {
        out += "...]";
        return;
      }
      for (std::size_t i = 0; i < list.size() && i < kMaxElements; ++i) {
        if (i != 0) out += ", ";
        append_redacted_binary_error_text(out, list[i], depth + 1);
      }
      if (list.size() > kMaxElements) out += "...";
      out += "]";
      return;
    }
    default:
      out += error.message();
      return;
  }
}

std::string redacted_binary_error_text(const BinaryError& error, int depth) {
  std::string out;
  append_redacted_binary_error_text(out, error, depth);
  return out;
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
