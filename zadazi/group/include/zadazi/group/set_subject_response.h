// The typed reading of the reply to a group subject change: the reply must answer the request (same id,
// sent by the group the request went to); a result is success, a client or server error is a rejection.
#pragma once

#include <expected>
#include <optional>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/node.h"
#include "zadazi/group/set_subject_error.h"
#include "zadazi/iq/info_query.h"

namespace zadazi::group {

struct SetSubjectResponse {
  enum class Kind : std::uint8_t { Success, ClientError, ServerError };
  Kind kind = Kind::Success;
  std::optional<SetSubjectClientErrors> client_error{};  // ClientError only
};

// The reply read against the request it answers (its `id` and `to`); a reply that fits no form, or that
// does not answer this request, is a contract failure.
[[nodiscard]] std::expected<SetSubjectResponse, base::DynError> read_set_subject_response(const binary::Node& response,
                                                                                          const iq::InfoQuery& request);

// Success, the contract failure unchanged, or for a rejection the error of iq::rejection_error_from_stanza.
[[nodiscard]] std::expected<void, base::DynError> check_set_subject_response(const binary::Node& response,
                                                                             const iq::InfoQuery& request);

}  // namespace zadazi::group
