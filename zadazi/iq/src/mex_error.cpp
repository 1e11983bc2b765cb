#include "zadazi/iq/mex_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/log/log.h"
#include "zadazi/base/error.h"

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

template <class T>
std::optional<T> member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::nullopt;
  } else {
    if (!it->is_number_integer()) return std::nullopt;
    const std::int64_t value = it->get<std::int64_t>();
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<T>(value);
  }
  return it->get<T>();
}

MexGraphQLError read_error(const nlohmann::json& e) {
  MexGraphQLError out;
  out.message = member<std::string>(e, "message").value_or(std::string());
  if (e.is_object()) {
    if (auto ext = e.find("extensions"); ext != e.end() && ext->is_object()) {
      out.extensions = MexErrorExtensions{member<std::int32_t>(*ext, "error_code"), member<bool>(*ext, "is_summary"),
                                          member<bool>(*ext, "is_retryable"), member<std::string>(*ext, "severity")};
    }
  }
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
  auto node = binary::NodeBuilder("query").attr_str_core("query_id", query.doc_id).bytes_content(query.variables).build();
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
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(base::make_error("{}", e.what()));
  }
  if (!doc.is_object()) return std::unexpected(base::make_error("MEX response is not a JSON object"));
  MexResponse out;
  if (auto data = doc.find("data"); data != doc.end()) out.data = data->dump();
  if (auto errors = doc.find("errors"); errors != doc.end() && !errors->is_null()) {
    if (!errors->is_array()) return std::unexpected(base::make_error("MEX response errors is not a list"));
    std::vector<MexGraphQLError> list;
    list.reserve(errors->size());
    for (const auto& e : *errors) list.push_back(read_error(e));
    out.errors = std::move(list);
  }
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
