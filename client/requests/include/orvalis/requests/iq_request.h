// The client's request layer: an info/query request gets its id, a waiter under that id, its send, and a
// wait bounded by a time-out and by the end of its connection; the reply is classified into the reply node
// or an IqError. Nothing of an abandoned request stays in the waiter table.
#pragma once

#include <zadazi/runtime/oneshot.h>
#include <zadazi/runtime/runtime.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "orvalis/core/client_error.h"
#include "orvalis/requests/notification_scope.h"
#include "orvalis/requests/waiter_table.h"
#include "zadazi/base/bytes.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/message_id.h"
#include "zadazi/iq/usync_response.h"

namespace orvalis::client {

inline constexpr std::chrono::seconds kIqDefaultTimeout{75};

enum class IqResponseMode : std::uint8_t {
  Default = 0,  // the reply check decides
  Typed = 1,    // the same, for typed requests
  Raw = 2,      // every reply comes back unchecked, except a stream end
};

struct IqRequest {
  std::string id;
  std::variant<std::unique_ptr<zadazi::iq::InfoQuery>, zadazi::base::Bytes> body;  // a query, or an encoded <iq>
  IqResponseMode mode = IqResponseMode::Default;
};

using IqResult = std::expected<SharedNode, IqError>;
using SendResult = std::expected<void, ClientError>;

// What a request needs of its client.
class IqLink {
 public:
  virtual ~IqLink() = default;
  [[nodiscard]] virtual zadazi::runtime::Runtime& iq_runtime() = 0;
  [[nodiscard]] virtual const std::shared_ptr<WaiterTable>& iq_waiters() = 0;
  [[nodiscard]] virtual const zadazi::iq::RequestIdGenerator& iq_request_ids() = 0;
  // The current connection's scope, cloned under the scope lock.
  [[nodiscard]] virtual ScopeRef iq_current_scope() = 0;
  // Whether a connection is there to carry the request.
  [[nodiscard]] virtual bool iq_has_live_connection() = 0;
  virtual zadazi::runtime::Task<SendResult> iq_send_node(zadazi::binary::Node node) = 0;
  virtual zadazi::runtime::Task<SendResult> iq_send_encoded(zadazi::base::Bytes frame) = 0;
};

// The wait itself: the send step runs only once the waiter is registered, so no reply can come first.
zadazi::runtime::Task<IqResult> wait_iq_response(IqLink& link, std::string id, std::chrono::nanoseconds timeout,
                                                 zadazi::runtime::Task<SendResult> send,
                                                 std::move_only_function<void()> after_send, IqResponseMode mode);

// The query's id or a fresh one, its time-out or 75 s.
zadazi::runtime::Task<IqResult> send_iq(IqLink& link, zadazi::iq::InfoQuery query,
                                        IqResponseMode mode = IqResponseMode::Default);

// A query without an id takes the request's; an encoded request always waits 75 s.
zadazi::runtime::Task<IqResult> execute_iq(IqLink& link, IqRequest request);

// The incoming side: hands an <iq type=result|error id=..> to its waiter. False when nobody waits for that
// id (routing then goes on). `before_delivery` sees the reply once its waiter is found, before it gets it.
bool deliver_iq_reply(WaiterTable& table, const SharedNode& reply,
                      const std::function<void(const zadazi::binary::Node&)>& before_delivery = {});

// A user-sync request whose reply is parsed as it arrives: streamed straight from the frame when the
// decoder hands it over, else read from the decoded reply. Waits as send_iq does; a parse failure is
// IqError::ParseError, an error reply IqError::ServerError.
zadazi::runtime::Task<std::expected<zadazi::iq::UsyncResponse, IqError>> execute_streaming(IqLink& link,
                                                                                           zadazi::iq::InfoQuery query);
// The consumer behind it, completing `slot` exactly once.
[[nodiscard]] StreamingWaiter usync_streaming_waiter(
    zadazi::runtime::OneshotSender<std::expected<zadazi::iq::UsyncResponse, IqError>> slot);

// The classification of a reply in the given mode.
[[nodiscard]] IqResult classify_iq_reply(SharedNode reply, IqResponseMode mode);

}  // namespace orvalis::client
