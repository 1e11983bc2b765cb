#include "orvalis/client/node_waiters.h"

#include "platform/log/log.h"
#include "zadazi/binary/encoder.h"

namespace orvalis::client {

zadazi::runtime::OneshotReceiver<SharedNode> NodeWaiterList::add(NodeFilter filter) {
  auto [tx, rx] = zadazi::runtime::make_oneshot<SharedNode>();
  std::lock_guard lock(mutex_);
  entries_.push_back(Entry{std::move(filter), std::move(tx)});
  count_.fetch_add(1, std::memory_order_acq_rel);
  return std::move(rx);
}

void NodeWaiterList::notify(const SharedNode& node) {
  std::vector<zadazi::runtime::OneshotSender<SharedNode>> matched;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size();) {
      if (!entries_[i].filter.matches(*node)) {
        ++i;
        continue;
      }
      matched.push_back(std::move(entries_[i].reply));
      if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
      entries_.pop_back();
      count_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  // Outside the lock: a receiver may resume at once.
  for (auto& reply : matched) (void)reply.send(node);
}

void NodeWaiterList::clear() {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(entries_);
    count_.fetch_sub(taken.size(), std::memory_order_acq_rel);
  }
}

std::expected<zadazi::base::Bytes, ClientError> encode_outgoing_node(NodeWaiterList& sent,
                                                                     const zadazi::binary::Node& node) {
  constexpr std::string_view kSend = "Client/Send";
  if (platform::log::level_admitted(platform::log::Level::Debug))
    platform::log::debug(kSend, "{}", zadazi::binary::node_log_summary(node));
  if (!sent.empty()) sent.notify(std::make_shared<const zadazi::binary::Node>(node));
  auto frame = zadazi::binary::marshal_node_bytes(node);
  if (!frame) {
    platform::log::error(kSend, "Failed to marshal node: {}", frame.error().message());
    return std::unexpected(ClientError::socket(zadazi::socket::SocketError::marshal(std::move(frame.error()))));
  }
  return std::move(*frame);
}

}  // namespace orvalis::client
