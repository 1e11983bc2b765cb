// MexFatalError: the GraphQL error that the core's reader of MEX replies fails with, and that reader.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/node.h"

namespace zadazi::iq {

struct MexFatalError {
  std::string_view query;  // the operation's name, a static text
  std::int32_t code = 0;
  std::string message_text;

  // "MEX fatal error (query={}, code={}): {}"
  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const MexFatalError&, const MexFatalError&) = default;
};

// The JSON payload of a MEX reply's <result> child. Fails with "Missing <result> node in MEX response",
// "MEX result node content is not binary or string", or a MexFatalError for the GraphQL error it carries:
// the first error with an error code in its extensions, else the first (code 500). An error that names a
// persisted query or document is logged as a stale query id first. `operation` is a static text.
[[nodiscard]] std::expected<std::string, base::DynError> parse_mex_response(const binary::Node& reply,
                                                                            std::string_view operation,
                                                                            std::string_view doc_id);

}  // namespace zadazi::iq
