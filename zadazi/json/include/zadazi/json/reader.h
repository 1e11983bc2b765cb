// A strict JSON reader for stored records: it reads values straight into the caller's types, without a
// document tree, and refuses what a lenient parser lets through: a key given twice in one object, nesting
// deeper than its limit, an array longer than its limit, numbers outside the asked range, invalid UTF-8 or
// escapes, and anything but white space after the value. Every refusal is a typed error with the offset where
// it was found; nothing is thrown.
//
// The reader walks one value at a time: `for_each_member` and `for_each_element` hand the reader back to a
// callback for each member or element, which must read (or skip) exactly one value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zadazi::json {

enum class ErrorKind : std::uint8_t {
  Syntax,          // not JSON
  UnexpectedType,  // a value of another kind than asked
  OutOfRange,      // a number outside the asked range, or not an integer
  DuplicateKey,    // a key given twice in one object
  TooDeep,         // nesting beyond the limit
  TooLong,         // an array with more elements than the limit
  TrailingData,    // something after the value
  InvalidString,   // a bad escape or UTF-8 sequence, or a control character
  UnknownKey,      // refused by the caller
  MissingKey,      // refused by the caller
  Invalid,         // refused by the caller for its own reason
};

class Error {
 public:
  Error(ErrorKind kind, std::size_t offset, std::string detail = {})
      : kind_(kind), offset_(offset), detail_(std::move(detail)) {}
  [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
  [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
  // E.g. "duplicate key \"device_id\" at offset 31".
  [[nodiscard]] std::string message() const;
  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::size_t offset_;
  std::string detail_;
};

template <typename T>
using Result = std::expected<T, Error>;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Limits {
  std::uint32_t max_depth = 32;
  std::size_t max_array = 65536;
};

class Reader {
 public:
  explicit Reader(std::string_view text, Limits limits = {}) noexcept : text_(text), limits_(limits) {}

  // The kind of the next value (white space skipped), without reading it.
  [[nodiscard]] Result<Kind> peek();

  [[nodiscard]] Result<void> null();
  [[nodiscard]] Result<bool> boolean();
  // Integers only: a fraction or an exponent is OutOfRange, and so is a value outside [min, max].
  [[nodiscard]] Result<std::int64_t> integer(std::int64_t min, std::int64_t max);
  [[nodiscard]] Result<std::uint64_t> unsigned_integer(std::uint64_t max);
  [[nodiscard]] Result<std::string> string();
  // True (and the null read) when the next value is null.
  [[nodiscard]] Result<bool> take_null();

  // Calls `member(key, reader)` for every member in order; a key seen twice is refused before its value.
  [[nodiscard]] Result<void> for_each_member(const std::function<Result<void>(std::string_view, Reader&)>& member);
  // Calls `element(index, reader)` for every element; more than `max_array` (or the given cap) is refused
  // before the extra element is read.
  [[nodiscard]] Result<void> for_each_element(const std::function<Result<void>(std::size_t, Reader&)>& element);
  [[nodiscard]] Result<void> for_each_element(std::size_t cap,
                                              const std::function<Result<void>(std::size_t, Reader&)>& element);
  // Reads and drops one value of any kind (still within the limits).
  [[nodiscard]] Result<void> skip();
  // Only white space may remain.
  [[nodiscard]] Result<void> finish();

  [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
  [[nodiscard]] Error error(ErrorKind kind, std::string detail = {}) const {
    return Error(kind, pos_, std::move(detail));
  }

 private:
  void skip_space() noexcept;
  [[nodiscard]] Result<void> expect(char c);
  [[nodiscard]] Result<std::string_view> number_text();
  [[nodiscard]] Result<void> enter();
  void leave() noexcept { --depth_; }

  std::string_view text_;
  Limits limits_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
};

// Writes `text` as a JSON string, quotes and escapes included.
void append_string(std::string& out, std::string_view text);

}  // namespace zadazi::json
