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

// The extensions' error code, when it is a whole number within 32 bits.
std::optional<std::int32_t> error_code_of(const nlohmann::json& error) {
  const auto ext = error.find("extensions");
  if (ext == error.end() || !ext->is_object()) return std::nullopt;
  const auto code = ext->find("error_code");
  if (code == ext->end() || !code->is_number_integer()) return std::nullopt;
  const std::int64_t value = code->get<std::int64_t>();
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::expected<std::string, base::DynError> parse_mex_response(const binary::Node& reply, std::string_view operation,
                                                              std::string_view doc_id) {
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

  const nlohmann::json doc = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return payload;
  const auto errors = doc.find("errors");
  if (errors == doc.end() || !errors->is_array() || errors->empty()) return payload;

  const nlohmann::json* chosen = &errors->front();
  std::optional<std::int32_t> code = error_code_of(*chosen);
  for (const nlohmann::json& e : *errors) {
    if (auto c = error_code_of(e)) {
      chosen = &e;
      code = c;
      break;
    }
  }
  std::string message;
  if (chosen->is_object()) {
    const auto m = chosen->find("message");
    if (m != chosen->end() && m->is_string()) message = m->get<std::string>();
  }
  if (names_stale_query(message)) {
    platform::log::warn("zadazi::iq::mex",
                        "MEX query '{}' (doc_id={}) looks like a stale persisted-query id: {}. Refresh "
                        "zadazi::iq::mex_operations from the latest WA Web bundle.",
                        operation, doc_id, message);
  }
  return std::unexpected(MexFatalError{operation, code.value_or(kDefaultGraphQlCode), std::move(message)});
}

}  // namespace zadazi::iq
