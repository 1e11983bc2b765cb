// MEX: a persisted GraphQL query carried in an info/query. The request names the query by its document id
// and carries the variables as JSON; the reply's <result> holds a JSON document with "data" and "errors".
// Any GraphQL error makes the reply fatal (MexFatalError), whatever "data" holds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"

namespace zadazi::iq {

struct MexQuery {
  std::vector<std::uint8_t> variables;  // the JSON document sent as the query's content
  std::string_view name;                // the operation's name, a static text (messages only)
  std::string_view doc_id;              // the persisted-query id, a static text
};

struct MexErrorExtensions {
  std::optional<std::int32_t> error_code;
  std::optional<bool> is_summary;
  std::optional<bool> is_retryable;
  std::optional<std::string> severity;
  friend bool operator==(const MexErrorExtensions&, const MexErrorExtensions&) = default;
};

struct MexGraphQLError {
  std::string message;
  std::optional<MexErrorExtensions> extensions;
  friend bool operator==(const MexGraphQLError&, const MexGraphQLError&) = default;
};

struct MexResponse {
  std::optional<std::string> data;  // the "data" value as JSON text, for the calling feature to read
  std::optional<std::vector<MexGraphQLError>> errors;
  friend bool operator==(const MexResponse&, const MexResponse&) = default;
};

struct MexFatalError {
  std::string_view query;  // the operation's name, a static text
  std::int32_t code = 0;
  std::string message_text;

  // "MEX fatal error (query={}, code={}): {}"
  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const MexFatalError&, const MexFatalError&) = default;
};

// <iq xmlns="w:mex" type="get" to=server><query query_id=doc_id>variables</query></iq>
[[nodiscard]] InfoQuery build_mex_request(const MexQuery& query);

// The reply's <result> as a MexResponse. Fails with "Missing <result> node in MEX response", "MEX result
// node content is not binary or string", the JSON reader's message, or a MexFatalError for the GraphQL
// error chosen: the first summary error, else the first with an error code, else the first (code 500
// without one). An error that names a persisted query or document is logged as a stale query id first.
[[nodiscard]] std::expected<MexResponse, base::DynError> parse_mex_response(const binary::Node& reply,
                                                                            const MexQuery& query);

}  // namespace zadazi::iq
