#include "zadazi/iq/mex_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "platform/log/log.h"
#include "zadazi/base/error.h"
#include "zadazi/json/reader.h"

namespace zadazi::iq {

std::string MexFatalError::message() const {
  return fmt::format("MEX fatal error (query={}, code={}): {}", query, code, message_text);
}

std::string MexFatalError::debug_string() const {
  std::string out;
  base::DebugStruct(out, "MexFatalError")
      .field("query", base::quoted(query))
      .field("code", fmt::format("{}", code))
      .field("message", base::quoted(message_text))
      .finish();
  return out;
}

namespace {

constexpr std::int32_t kDefaultGraphQlCode = 500;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool names_stale_query(std::string_view message) {
  static constexpr std::array<std::string_view, 5> kWords = {"doc_id", "persistedquery", "persisted query",
                                                             "document not found", "unknown query"};
  const std::string lower = lower_ascii(message);
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

using json::ErrorKind;
using json::Kind;
using json::Reader;
using json::Result;

// A field that may be null: none for null, else `read`.
template <class T, class Read>
Result<void> nullable(Reader& r, std::optional<T>& out, Read read) {
  auto null = r.take_null();
  if (!null) return std::unexpected(null.error());
  if (*null) return {};
  auto v = read(r);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

Result<bool> read_bool(Reader& r) { return r.boolean(); }
Result<std::string> read_text(Reader& r) { return r.string(); }
Result<std::int32_t> read_code(Reader& r) {
  auto v = r.integer(INT32_MIN, INT32_MAX);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::int32_t>(*v);
}

std::optional<std::size_t> field_index(std::string_view key, std::string_view record) {
  static constexpr std::array<std::string_view, 2> kError{"message", "extensions"};
  static constexpr std::array<std::string_view, 4> kExtensions{"error_code", "is_summary", "is_retryable", "severity"};
  const auto find = [&](auto& names) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == key) return i;
    return std::nullopt;
  };
  return record == "MexGraphQLError" ? find(kError) : find(kExtensions);
}

// A record is an object, or an array holding the fields in declaration order.
template <class Fields>
Result<void> read_record(Reader& r, std::string_view name, std::size_t arity, Fields field) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Array) {
    std::size_t seen = 0;
    auto ok = r.for_each_element([&](std::size_t i, Reader& e) -> Result<void> {
      seen = i + 1;
      if (i >= arity) return e.skip();
      return field(i, e);
    });
    if (!ok) return ok;
    if (seen < arity)
      return std::unexpected(r.error(ErrorKind::Invalid, fmt::format("struct {} with {} elements", name, arity)));
    return {};
  }
  if (*kind != Kind::Object) return std::unexpected(r.error(ErrorKind::UnexpectedType, fmt::format("struct {}", name)));
  return r.for_each_member([&](std::string_view key, Reader& m) -> Result<void> {
    const auto index = field_index(key, name);
    if (!index) return m.skip();
    return field(*index, m);
  });
}

Result<MexErrorExtensions> read_extensions(Reader& r) {
  MexErrorExtensions out;
  auto ok = read_record(r, "MexErrorExtensions", 4, [&](std::size_t i, Reader& f) -> Result<void> {
    switch (i) {
      case 0:
        return nullable(f, out.error_code, read_code);
      case 1:
        return nullable(f, out.is_summary, read_bool);
      case 2:
        return nullable(f, out.is_retryable, read_bool);
      default:
        return nullable(f, out.severity, read_text);
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

Result<MexGraphQLError> read_error(Reader& r) {
  MexGraphQLError out;
  bool has_message = false;
  auto ok = read_record(r, "MexGraphQLError", 2, [&](std::size_t i, Reader& f) -> Result<void> {
    if (i == 1) return nullable(f, out.extensions, read_extensions);
    auto text = f.string();
    if (!text) return std::unexpected(text.error());
    out.message = std::move(*text);
    has_message = true;
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  if (!has_message) return std::unexpected(r.error(ErrorKind::MissingKey, "message"));
  return out;
}

Result<MexResponse> read_response(std::string_view payload) {
  Reader r(payload);
  MexResponse out;
  auto ok = r.for_each_member([&](std::string_view key, Reader& m) -> Result<void> {
    if (key == "data") {
      auto null = m.take_null();
      if (!null) return std::unexpected(null.error());
      if (*null) return {};
      const std::size_t start = m.offset();
      if (auto skipped = m.skip(); !skipped) return skipped;
      std::string_view raw = payload.substr(start, m.offset() - start);
      while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\n' || raw.front() == '\t' || raw.front() == '\r'))
        raw.remove_prefix(1);
      out.data = std::string(raw);
      return {};
    }
    if (key == "errors") {
      return nullable(m, out.errors, [](Reader& a) -> Result<std::vector<MexGraphQLError>> {
        std::vector<MexGraphQLError> list;
        auto each = a.for_each_element([&](std::size_t, Reader& e) -> Result<void> {
          auto error = read_error(e);
          if (!error) return std::unexpected(error.error());
          list.push_back(std::move(*error));
          return {};
        });
        if (!each) return std::unexpected(each.error());
        return list;
      });
    }
    return m.skip();
  });
  if (!ok) return std::unexpected(ok.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return out;
}

// The summary error, else the first with an error code, else the first.
const MexGraphQLError& choose(const std::vector<MexGraphQLError>& errors) {
  for (const auto& e : errors)
    if (e.extensions && e.extensions->is_summary == true) return e;
  for (const auto& e : errors)
    if (e.extensions && e.extensions->error_code) return e;
  return errors.front();
}

}  // namespace

InfoQuery build_mex_request(const MexQuery& query) {
  auto node =
      binary::NodeBuilder("query").attr_str_core("query_id", query.doc_id).bytes_content(query.variables).build();
  return InfoQuery::new_get("w:mex", server_address(), std::vector<binary::Node>{std::move(node)});
}

std::expected<MexResponse, base::DynError> parse_mex_response(const binary::Node& reply, const MexQuery& query) {
  const binary::Node* result = reply.child_by_tag("result");
  if (result == nullptr) return std::unexpected(base::make_error("Missing <result> node in MEX response"));
  std::string payload;
  if (const auto* bytes = result->bytes()) {
    payload.assign(bytes->begin(), bytes->end());
  } else if (const auto* text = result->text()) {
    payload.assign(text->view());
  } else {
    return std::unexpected(base::make_error("MEX result node content is not binary or string"));
  }
  auto read = read_response(payload);
  if (!read) return std::unexpected(base::make_error("{}", read.error().message()));
  MexResponse out = std::move(*read);
  if (!out.errors || out.errors->empty()) return out;
  const MexGraphQLError& chosen = choose(*out.errors);
  const std::int32_t code =
      chosen.extensions && chosen.extensions->error_code ? *chosen.extensions->error_code : kDefaultGraphQlCode;
  if (names_stale_query(chosen.message)) {
    platform::log::warn("Mex",
                        "MEX query '{}' (doc_id={}) looks like a stale persisted-query id: {}. Refresh "
                        "zadazi::iq::mex_operations from the latest WA Web bundle.",
                        query.name, query.doc_id, chosen.message);
  }
  return std::unexpected(MexFatalError{query.name, code, chosen.message});
}

}  // namespace zadazi::iq
