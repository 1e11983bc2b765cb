#include "orvalis/requests/iq_request.h"

#include <zadazi/runtime/oneshot.h>
#include <zadazi/runtime/timeout.h>

#include <utility>

#include "platform/log/log.h"

namespace orvalis::client {

namespace {

using zadazi::runtime::Task;

constexpr std::string_view kIqTarget = "Client/IQ";

Task<IqResult> exchange(IqLink& link, std::string id, Task<SendResult> send, std::move_only_function<void()> after_send,
                        zadazi::runtime::OneshotSender<SharedNode> tx,
                        zadazi::runtime::OneshotReceiver<SharedNode> rx) {
  if (!link.iq_has_live_connection()) co_return std::unexpected(IqError::not_connected());
  const auto& table = link.iq_waiters();
  const auto stamp = table->insert_if_absent(id, NodeWaiter{std::move(tx)});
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

Task<void> bounded(IqLink& link, std::chrono::nanoseconds timeout, Task<IqResult> inner, std::optional<IqResult>& out) {
  auto r = co_await zadazi::runtime::runtime_timeout(link.iq_runtime(), timeout, std::move(inner));
  if (r)
    out.emplace(std::move(*r));
  else
    out.emplace(std::unexpected(IqError::timeout()));
}

bool is_stream_end(const zadazi::binary::Node& node) {
  return node.tag.view() == "stream:error" || node.tag.view() == "xmlstreamend";
}

}  // namespace

IqResult classify_iq_reply(SharedNode reply, IqResponseMode mode) {
  if (mode == IqResponseMode::Raw && !is_stream_end(*reply)) return reply;
  auto checked = zadazi::iq::parse_iq_response(*reply);
  if (checked) return reply;
  return std::unexpected(IqError::from_wait(std::move(checked.error()), std::move(reply)));
}

Task<IqResult> wait_iq_response(IqLink& link, std::string id, std::chrono::nanoseconds timeout, Task<SendResult> send,
                                std::move_only_function<void()> after_send, IqResponseMode mode) {
  auto [tx, rx] = zadazi::runtime::make_oneshot<SharedNode>();
  ScopeRef scope = link.iq_current_scope();
  std::optional<IqResult> out;
  auto inner = exchange(link, std::move(id), std::move(send), std::move(after_send), std::move(tx), std::move(rx));
  if (scope) {
    // The connection's end wins over everything but a reply that is already there.
    co_await zadazi::runtime_internal::race(bounded(link, timeout, std::move(inner), out), wait_retired(scope));
  } else {
    co_await bounded(link, timeout, std::move(inner), out);
  }
  if (!out) co_return std::unexpected(IqError::not_connected());
  if (!*out) co_return std::move(*out);
  co_return classify_iq_reply(std::move(**out), mode);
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
    if (streaming->consume) streaming->consume(reply);
  } else {
    platform::log::warn(kIqTarget, "IQ id collided with a pending phash waiter; dropping the phash check");
  }
  return true;
}

}  // namespace orvalis::client
