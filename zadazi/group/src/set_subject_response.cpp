#include "zadazi/group/set_subject_response.h"

namespace zadazi::group {
namespace {

bool attr_is(const binary::Node& node, std::string_view key, std::string_view value) {
  const auto* v = node.attr(key);
  return v && v->is_text() && v->text_view() == value;
}

// A server-side failure: a code from 500 to 599 and a text.
bool is_server_error(const binary::Node& error) {
  const auto* code = error.attr("code");
  if (!code || !error.attr("text")) return false;
  const auto n = iq::parse_leading_int(code->as_str().view());
  return n && *n >= 500 && *n <= 599;
}

}  // namespace

std::expected<SetSubjectResponse, base::DynError> read_set_subject_response(const binary::Node& response,
                                                                            const iq::InfoQuery& request) {
  if (response.tag.view() != "iq") return std::unexpected(base::make_error("WASmaxGroupsSetSubjectRPC: not an iq"));
  const auto* id = response.attr("id");
  if (!request.id || !id || id->as_str().view() != *request.id) {
    return std::unexpected(base::make_error("WASmaxGroupsSetSubjectRPC: response.id does not match request_id"));
  }
  const auto* from = response.attr("from");
  bool from_target = false;
  if (from) {
    const auto sender = from->to_jid();
    from_target = sender && *sender == request.to;
  }
  if (!from_target) {
    return std::unexpected(
        base::make_error("WASmaxGroupsSetSubjectRPC: response.from does not match the request's target"));
  }
  if (attr_is(response, "type", "result")) return SetSubjectResponse{};
  if (attr_is(response, "type", "error")) {
    if (const auto* error = response.child_by_tag("error")) {
      if (is_set_subject_client_error(*error)) {
        auto client = parse_set_subject_client_errors(response);
        if (client) return SetSubjectResponse{SetSubjectResponse::Kind::ClientError, std::move(*client)};
      } else if (is_server_error(*error)) {
        return SetSubjectResponse{SetSubjectResponse::Kind::ServerError, std::nullopt};
      }
    }
  }
  return std::unexpected(base::make_error("SetSubjectResponse: no response variant matched"));
}

std::expected<void, base::DynError> check_set_subject_response(const binary::Node& response,
                                                               const iq::InfoQuery& request) {
  auto read = read_set_subject_response(response, request);
  if (!read) return std::unexpected(std::move(read).error());
  if (read->kind == SetSubjectResponse::Kind::Success) return {};
  return std::unexpected(iq::rejection_error_from_stanza(response));
}

}  // namespace zadazi::group
