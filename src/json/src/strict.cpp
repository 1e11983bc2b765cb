#include "velmora/json/strict.h"

#include <fmt/core.h>

#include <unordered_set>
#include <vector>

namespace velmora::json {
namespace {

// Builds the value while refusing what the lenient parser would let through. Each open container is a
// pointer into the tree; objects remember their keys so that a repeat is caught before its value.
class StrictBuilder {
 public:
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit StrictBuilder(Value& root) : root_(root) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
  bool number_float(Value::number_float_t f, const string_t&) { return put(Value(f)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t&) { return fail(ReadErrc::Syntax, "binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!enter()) return false;
    Value* v = place(Value::object());
    stack_.push_back({v, {}, {}});
    return true;
  }
  bool key(string_t& k) {
    auto& top = stack_.back();
    if (!top.keys.insert(k).second) return fail(ReadErrc::DuplicateKey, fmt::format("duplicate field `{}`", k));
    top.pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    Value* v = place(Value::array());
    stack_.push_back({v, {}, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (!error_) error_ = ReadError(ReadErrc::Syntax, "");
    error_position_ = position;
    return false;
  }

  std::optional<ReadError> error_;
  std::size_t error_position_ = 0;
  // The byte count when the builder refused: the parser's position is then not reported to us.
  bool refused_ = false;

 private:
  struct Open {
    Value* value;
    std::unordered_set<std::string> keys;
    std::string pending_key;
  };

  bool enter() {
    if (stack_.size() + 1 > kMaxDepth) {
      return fail(ReadErrc::TooDeep, fmt::format("nesting deeper than {} levels", kMaxDepth));
    }
    return true;
  }
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    auto& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    auto [it, inserted] = top.value->get_ref<Value::object_t&>().emplace(std::move(top.pending_key), std::move(v));
    (void)inserted;
    return &it->second;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool fail(ReadErrc kind, std::string detail) {
    error_ = ReadError(kind, std::move(detail));
    refused_ = true;
    return false;
  }

  Value& root_;
  std::vector<Open> stack_;
};

}  // namespace

std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

Read<Value> parse_strict(std::string_view text) {
  Value root;
  StrictBuilder builder(root);
  const bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (ok) return root;
  ReadError e = builder.error_.value_or(ReadError(ReadErrc::Syntax, ""));
  if (builder.refused_) return std::unexpected(std::move(e));
  // The parser counts the byte it stopped on from 1.
  const std::size_t at = builder.error_position_ > 0 ? builder.error_position_ - 1 : 0;
  const bool trailing = [&] {
    // A complete value followed by more text: the parser stopped past the value's end.
    auto first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && at > first && at < text.size() && Value::accept(text.substr(0, at));
  }();
  return std::unexpected(ReadError(
      ReadErrc::Syntax,
      fmt::format("{} at {}",
                  trailing ? "trailing characters" : (text.empty() ? "EOF while parsing a value" : "invalid JSON"),
                  position_text(text, at))));
}

}  // namespace velmora::json
