// BinaryError: the one error of the binary stanza codec and of the typed attribute reader, with fixed
// display texts. Its texts never quote attribute values or identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/error.h"
#include "zadazi/base/io_error.h"
#include "zadazi/binary/jid.h"

namespace zadazi::binary {

// Where UTF-8 validation stopped: bytes valid up to a position, and the length of the bad sequence
// (none when the input ended inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  std::string message() const;
  // Utf8Error { valid_up_to: 3, error_len: Some(1) }
  std::string debug_string() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};
// Validates UTF-8; none when valid.
std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept;

class BinaryError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    InvalidToken,
    InvalidNode,
    NonStringKey,
    AttrParse,
    MissingAttr,
    InvalidUtf8,
    Zlib,
    Jid,
    UnexpectedEof,
    EmptyData,
    LeftoverData,
    AttrList,
    MaxDepthExceeded,
    PlanMismatch,
    UnexpectedFormatByte,
  };

  static BinaryError io(base::IoError error);
  static BinaryError invalid_token(std::uint8_t byte) { return BinaryError(Kind::InvalidToken, byte); }
  static BinaryError invalid_node() { return BinaryError(Kind::InvalidNode); }
  static BinaryError non_string_key() { return BinaryError(Kind::NonStringKey); }
  static BinaryError attr_parse(std::string text);
  static BinaryError missing_attr(std::string name);
  static BinaryError invalid_utf8(Utf8Error e);
  static BinaryError zlib(std::string text);
  static BinaryError jid(JidError e);
  static BinaryError unexpected_eof() { return BinaryError(Kind::UnexpectedEof); }
  static BinaryError empty_data() { return BinaryError(Kind::EmptyData); }
  static BinaryError leftover_data(std::size_t count) { return BinaryError(Kind::LeftoverData, count); }
  static BinaryError attr_list(std::vector<BinaryError> errors);
  static BinaryError max_depth_exceeded() { return BinaryError(Kind::MaxDepthExceeded); }
  static BinaryError plan_mismatch() { return BinaryError(Kind::PlanMismatch); }
  static BinaryError unexpected_format_byte(std::uint8_t byte) { return BinaryError(Kind::UnexpectedFormatByte, byte); }

  Kind kind() const noexcept { return kind_; }
  // Payloads (meaningful for the kinds that carry them).
  const std::string& text() const noexcept { return text_; }
  std::uint64_t number() const noexcept { return number_; }
  // The I/O error of Io (a bare "other" error for every other kind).
  const base::IoError& io_error() const noexcept { return io_ ? *io_ : kNoIo; }
  const Utf8Error& utf8_error() const noexcept { return utf8_; }
  const std::optional<JidError>& jid_error() const noexcept { return jid_; }
  const std::vector<BinaryError>& errors() const noexcept { return list_; }

  // The display text, e.g. "Invalid token read from stream: 240".
  std::string message() const;
  // Variant name and payload, e.g. MissingAttr("id").
  std::string debug_string() const;
  // The wrapped error of Io, InvalidUtf8 and Jid; none for the others.
  base::ErrorRef source() const noexcept;
  // The codec's own copy rule: I/O errors keep their kind and take their display text (no OS error
  // number); JID errors become InvalidFormat carrying the source error's display text; lists are copied
  // element by element.
  BinaryError clone() const;

  friend bool operator==(const BinaryError&, const BinaryError&) = default;

 private:
  explicit BinaryError(Kind k, std::uint64_t number = 0) : kind_(k), number_(number) {}

  static inline const base::IoError kNoIo{base::IoErrorKind::Other};

  Kind kind_;
  std::optional<base::IoError> io_;
  std::uint64_t number_ = 0;
  std::string text_;
  Utf8Error utf8_;
  std::optional<JidError> jid_;
  std::vector<BinaryError> list_;
};
inline std::string to_string(const BinaryError& e) { return e.message(); }
std::string_view binary_error_kind_name(BinaryError::Kind kind) noexcept;

// The log-safe form, which writes no attribute value and no stanza content: "binary I/O {kind} (os=...)",
// "invalid {bool|u64|i64|JID|protocol} attribute", "missing attribute {name, redacted}", "invalid compressed
// data", the JID forms, "{n} attribute errors[...]" (at most 8 elements, nested lists cut at depth 3), and
// the plain message for the kinds whose text holds no content.
void append_redacted_binary_error_text(std::string& out, const BinaryError& error, int depth = 0);
std::string redacted_binary_error_text(const BinaryError& error, int depth = 0);
// The hook of the redacted error text of a chain.
inline void append_redacted(std::string& out, const BinaryError& error) { append_redacted_binary_error_text(out, error); }

// Log-safe forms of attribute values.
// "id#" and 16 hex digits of the process's keyed hash of the identifier.
void append_redacted_id(std::string& out, std::string_view id);
// The redacted text of an attribute name or a server's error text: a short number as itself, a known
// protocol word as itself, "empty", or "other(len=N)".
void append_redacted_value(std::string& out, std::string_view value);
std::string redacted_id(std::string_view id);
std::string redacted_value(std::string_view value);

}  // namespace zadazi::binary
