// One info/query request as the request layer consumes it, the <iq> node built from it, and the
// once-per-process report of error detail that the reply check does not read.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/message_id.h"

namespace zadazi::iq {

enum class InfoQueryType : std::uint8_t { Set = 0, Get = 1 };
std::string_view info_query_type_name(InfoQueryType type) noexcept;  // "get" / "set"

struct InfoQuery {
  std::string_view namespace_;  // "xmlns"; static text
  InfoQueryType query_type = InfoQueryType::Get;
  binary::Jid to;                                      // the server's own address for server requests
  std::optional<binary::Jid> target{};                 // what the request is about, when sent to the server
  std::optional<std::string> id{};                     // absent: drawn from the request id generator
  std::optional<std::chrono::milliseconds> timeout{};  // absent: the request layer's default
  binary::Node::Content content{};                     // children, text or bytes; monostate for none

  // A "set" (or "get") request; target, id and timeout absent.
  [[nodiscard]] static InfoQuery create(std::string_view ns, const binary::Jid& to, binary::Node::Content content);
  [[nodiscard]] static InfoQuery new_get(std::string_view ns, const binary::Jid& to, binary::Node::Content content);
  [[nodiscard]] InfoQuery with_target(const binary::Jid& target) &&;
};

// The server's own address: empty user on the phone-user server.
binary::Jid server_address();

// <iq id xmlns type to [target]> with the query's content. `explicit_id` wins over the generator; the
// query's own `id` field is not read here (the request layer passes it as `explicit_id`).
[[nodiscard]] binary::Node build_iq_node(const RequestIdGenerator& ids, InfoQuery query,
                                         std::optional<std::string> explicit_id = std::nullopt);

// Logs, at most once per `reported` flag, the attribute names other than code/text/type/backoff, the child
// tags and the payload kind of an <error> child. Names only: a value can hold an address. Returns whether
// it logged; nothing is marked while warnings are off.
bool report_unread_iq_error_detail(const binary::Node& error, std::atomic<bool>& reported);
// The same with the process's one flag.
bool report_unread_iq_error_detail(const binary::Node& error);

// The error of a response a typed contract rejected: the reply check's error for an error stanza, else
// "contextual contract returned a rejection outside an error stanza".
[[nodiscard]] base::DynError rejection_error_from_stanza(const binary::Node& response);

// Leading white space (the Unicode set without U+0085, with U+FEFF), an optional sign, the longest run of
// ASCII digits as a signed 64-bit number; whatever follows is ignored. No digits or overflow: nothing.
[[nodiscard]] std::optional<std::int64_t> parse_leading_int(std::string_view text) noexcept;

[[nodiscard]] std::size_t count_children_by_tag(std::span<const binary::Node> children, std::string_view tag) noexcept;

// The process's clock of the protocol core: milliseconds since the Unix epoch from the installed provider.
class TimeProvider {
 public:
  virtual ~TimeProvider() = default;
  [[nodiscard]] virtual std::int64_t now_unix_millis() const = 0;
};
// Installs the process's provider if none is installed yet (the default reads the system clock); returns
// whether this one was installed. The provider must outlive every use.
bool install_time_provider(const TimeProvider* provider) noexcept;
// The current UTC time to the millisecond. A reading outside the calendar's range is taken once more; a second
// one stops the process.
[[nodiscard]] std::chrono::sys_time<std::chrono::milliseconds> zadazi_time_now_utc();
// The conversion itself (floor division: -1 ms is the last millisecond of 1969); nothing when out of range.
[[nodiscard]] std::optional<std::chrono::sys_time<std::chrono::milliseconds>> utc_from_unix_millis(
    std::int64_t millis) noexcept;

}  // namespace zadazi::iq
