// One info/query request as the request layer consumes it, the <iq> node built from it, and the
// once-per-process report of error detail that the reply check does not read.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/message_id.h"

namespace zadazi::iq {

enum class InfoQueryType : std::uint8_t { Get, Set };
std::string_view info_query_type_name(InfoQueryType type) noexcept;  // "get" / "set"

struct InfoQuery {
  std::string_view namespace_;  // "xmlns"; static text
  InfoQueryType query_type = InfoQueryType::Get;
  binary::Jid to;                                      // the server's own address for server requests
  std::optional<binary::Jid> target{};                 // what the request is about, when sent to the server
  std::optional<std::string> id{};                     // absent: drawn from the request id generator
  std::optional<std::chrono::milliseconds> timeout{};  // absent: the request layer's default
  binary::Node::Content content{};                     // children, text or bytes; monostate for none
};

// The server's own address: empty user on the phone-user server.
binary::Jid server_address();

// <iq id xmlns type to [target]> with the query's content. `explicit_id` wins over the generator; the
// query's own `id` field is not read here (the request layer passes it as `explicit_id`).
[[nodiscard]] binary::Node build_iq_node(const RequestIdGenerator& ids, InfoQuery query,
                                         std::optional<std::string> explicit_id = std::nullopt);

// Logs, at most once per `reported` flag, the attribute names other than code/text/type/backoff, the child
// tags and the payload kind of an <error> child. Names only: a value can hold an address. Returns whether
// it logged.
bool report_unread_iq_error_detail(const binary::Node& error, std::atomic<bool>& reported);
// The same with the process's one flag.
bool report_unread_iq_error_detail(const binary::Node& error);

}  // namespace zadazi::iq
