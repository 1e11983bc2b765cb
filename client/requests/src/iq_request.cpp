#include "orvalis/requests/iq_request.h"

#include <zadazi/runtime/oneshot.h>
#include <zadazi/runtime/timeout.h>

#include <utility>

#include "platform/log/log.h"
#include "zadazi/binary/stream.h"
#include "zadazi/iq/iq_errors.h"

namespace orvalis::client {

namespace {

using zadazi::runtime::Task;

constexpr std::string_view kIqTarget = "Client/IQ";

// Registers `waiter` under the id, sends, and waits for what the waiter's sending half delivers.
template <class R>
Task<std::expected<R, IqError>> exchange(IqLink& link, std::string id, Task<SendResult> send,
                                         std::move_only_function<void()> after_send, Waiter waiter,
                                         zadazi::runtime::OneshotReceiver<R> rx) {
  if (!link.iq_has_live_connection()) co_return std::unexpected(IqError::not_connected());
  const auto& table = link.iq_waiters();
  const auto stamp = table->insert_if_absent(id, std::move(waiter));
  if (stamp == 0) co_return std::unexpected(IqError::duplicate_request_id(std::move(id)));
  // From here on every way out (including being dropped) removes this registration only.
  WaiterGuard guard(table, std::move(id), stamp);
  if (!link.iq_has_live_connection()) co_return std::unexpected(IqError::not_connected());
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(IqError::from_send_failure(std::move(sent.error())));
  if (after_send) after_send();
  auto reply = co_await rx.receive();
  if (!reply) co_return std::unexpected(IqError::from_wait(zadazi::iq::IqWaitError::Kind::InternalChannelClosed));
  co_return std::move(*reply);
}

template <class T>
Task<void> bounded(IqLink& link, std::chrono::nanoseconds timeout, Task<T> inner, std::optional<T>& out) {
  auto r = co_await zadazi::runtime::runtime_timeout(link.iq_runtime(), timeout, std::move(inner));
  if (r)
    out.emplace(std::move(*r));
  else
    out.emplace(std::unexpected(IqError::timeout()));
}

// The wait bounded by the time-out and by the end of the connection the request was sent on.
template <class T>
Task<std::optional<T>> within_scope(IqLink& link, std::chrono::nanoseconds timeout, Task<T> inner) {
  ScopeRef scope = link.iq_current_scope();
  std::optional<T> out;
  if (scope) {
    // The connection's end wins over everything but a reply that is already there.
    co_await zadazi::runtime_internal::race(bounded(link, timeout, std::move(inner), out), wait_retired(scope));
  } else {
    co_await bounded(link, timeout, std::move(inner), out);
  }
  co_return out;
}

bool is_stream_end(const zadazi::binary::Node& node) {
  return node.tag.view() == "stream:error" || node.tag.view() == "xmlstreamend";
}

}  // namespace

Task<IqResult> wait_iq_response(IqLink& link, std::string id, std::chrono::nanoseconds timeout, Task<SendResult> send,
                                std::move_only_function<void()> after_send, IqResponseMode mode) {
  auto [tx, rx] = zadazi::runtime::make_oneshot<SharedNode>();
  auto inner = exchange<SharedNode>(link, std::move(id), std::move(send), std::move(after_send),
                                    NodeWaiter{std::move(tx)}, std::move(rx));
  auto out = co_await within_scope(link, timeout, std::move(inner));
  if (!out) co_return std::unexpected(IqError::not_connected());
  if (!*out) co_return std::move(*out);
  co_return classify_iq_reply(std::move(**out), mode);
}

IqResult classify_iq_reply(SharedNode reply, IqResponseMode mode) {
  if (mode == IqResponseMode::Raw && !is_stream_end(*reply)) return reply;
  auto checked = zadazi::iq::parse_iq_response(*reply);
  if (checked) return reply;
  return std::unexpected(IqError::from_wait(std::move(checked.error()), std::move(reply)));
}

Task<IqResult> send_iq(IqLink& link, zadazi::iq::InfoQuery query, IqResponseMode mode) {
  std::string id = query.id ? *query.id : link.iq_request_ids().next_id();
  const std::chrono::nanoseconds timeout = query.timeout ? std::chrono::nanoseconds(*query.timeout) : kIqDefaultTimeout;
  auto node = zadazi::iq::build_iq_node(link.iq_request_ids(), std::move(query), id);
  // Arguments named first: g++ 12 mishandles braced temporaries inside a co_await expression.
  auto send = link.iq_send_node(std::move(node));
  std::move_only_function<void()> no_hook;
  co_return co_await wait_iq_response(link, std::move(id), timeout, std::move(send), std::move(no_hook), mode);
}

Task<IqResult> execute_iq(IqLink& link, IqRequest request) {
  if (auto* frame = std::get_if<zadazi::base::Bytes>(&request.body)) {
    auto send = link.iq_send_encoded(std::move(*frame));
    std::move_only_function<void()> no_hook;
    co_return co_await wait_iq_response(link, std::move(request.id), kIqDefaultTimeout, std::move(send),
                                        std::move(no_hook), request.mode);
  }
  auto& query = std::get<std::unique_ptr<zadazi::iq::InfoQuery>>(request.body);
  if (!query->id) query->id = std::move(request.id);
  co_return co_await send_iq(link, std::move(*query), request.mode);
}

bool deliver_iq_reply(WaiterTable& table, const SharedNode& reply,
                      const std::function<void(const zadazi::binary::Node&)>& before_delivery) {
  const auto* id = reply->attr("id");
  if (!id) return false;
  const auto key = id->as_str();
  auto entry = table.take(key.view());
  if (!entry) return false;
  if (before_delivery) before_delivery(*reply);
  if (auto* node = std::get_if<NodeWaiter>(&entry->waiter)) {
    if (!node->reply.send(reply))
      platform::log::warn(kIqTarget, "Failed to send IQ response to waiter. Receiver was likely dropped.");
  } else if (auto* streaming = std::get_if<StreamingWaiter>(&entry->waiter)) {
    if (streaming->consume) streaming->consume(StreamingInput(reply));
  } else {
    platform::log::warn(kIqTarget, "IQ id collided with a pending phash waiter; dropping the phash check");
  }
  return true;
}

namespace {

using UsyncSlot = std::expected<zadazi::iq::UsyncResponse, IqError>;

IqError parse_failure(std::string text) { return IqError::parse_error(zadazi::base::make_error(std::move(text))); }

UsyncSlot parse_stream(zadazi::binary::NodeStreamReader& reader) {
  auto parsed = zadazi::iq::parse_usync_user_list(reader);
  if (!parsed) return std::unexpected(parse_failure(std::move(parsed.error().text)));
  // The stanza must end cleanly.
  if (auto end = reader.finish(); !end) return std::unexpected(parse_failure(end.error().message()));
  return std::move(*parsed);
}

UsyncSlot parse_decoded(const SharedNode& reply) {
  auto checked = classify_iq_reply(reply, IqResponseMode::Typed);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The tree reader gives the same results and errors as the stream reader.
  auto parsed = zadazi::iq::usync_parse_list(*reply);
  if (!parsed) return std::unexpected(parse_failure(std::move(parsed.error().text)));
  return std::move(*parsed);
}

}  // namespace

StreamingWaiter usync_streaming_waiter(zadazi::runtime::OneshotSender<UsyncSlot> slot) {
  auto shared = std::make_shared<zadazi::runtime::OneshotSender<UsyncSlot>>(std::move(slot));
  return StreamingWaiter{[shared](StreamingInput input) {
    UsyncSlot result = std::holds_alternative<SharedNode>(input)
                           ? parse_decoded(std::get<SharedNode>(input))
                           : parse_stream(std::get<std::reference_wrapper<zadazi::binary::NodeStreamReader>>(input));
    (void)shared->send(std::move(result));
  }};
}

Task<std::expected<zadazi::iq::UsyncResponse, IqError>> execute_streaming(IqLink& link, zadazi::iq::InfoQuery query) {
  std::string id = query.id ? *query.id : link.iq_request_ids().next_id();
  const std::chrono::nanoseconds timeout = query.timeout ? std::chrono::nanoseconds(*query.timeout) : kIqDefaultTimeout;
  auto [tx, rx] = zadazi::runtime::make_oneshot<UsyncSlot>();
  auto node = zadazi::iq::build_iq_node(link.iq_request_ids(), std::move(query), id);
  auto send = link.iq_send_node(std::move(node));
  std::move_only_function<void()> no_hook;
  auto inner = exchange<UsyncSlot>(link, std::move(id), std::move(send), std::move(no_hook),
                                   usync_streaming_waiter(std::move(tx)), std::move(rx));
  auto out = co_await within_scope(link, timeout, std::move(inner));
  if (!out) co_return std::unexpected(IqError::not_connected());
  if (!*out) co_return std::unexpected(std::move(out->error()));
  co_return std::move(**out);
}

}  // namespace orvalis::client
