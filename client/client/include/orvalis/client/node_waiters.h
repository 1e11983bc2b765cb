// Waiters for a stanza by its shape rather than its id: the next received stanza (or sent one) that matches
// a tag-and-attribute filter. The client keeps one list for received and one for sent stanzas; a count
// beside each list lets the hot paths skip the lock and the copy while nobody waits.
#pragma once

#include <zadazi/runtime/oneshot.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
#include <vector>

#include "orvalis/client/address_matching.h"
#include "orvalis/core/client_error.h"
#include "orvalis/requests/waiter_table.h"
#include "zadazi/base/bytes.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

class NodeWaiterList {
 public:
  // Register before the stanza can arrive. The receiver gets the matching stanza, or SenderDropped when the
  // list is cleared first.
  [[nodiscard]] zadazi::runtime::OneshotReceiver<SharedNode> add(NodeFilter filter);
  [[nodiscard]] bool empty() const noexcept { return count_.load(std::memory_order_acquire) == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return count_.load(std::memory_order_acquire); }
  // Completes and removes every waiter whose filter matches; the others stay.
  void notify(const SharedNode& node);
  // Drops every waiter (a connection's cleanup).
  void clear();

 private:
  struct Entry {
    NodeFilter filter;
    zadazi::runtime::OneshotSender<SharedNode> reply;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::atomic<std::size_t> count_{0};
};

// The step every outgoing stanza passes before the socket: the debug record, the sent-stanza waiters (served
// before the encoding, so a stanza that fails to encode still completes them), then the encoding.
[[nodiscard]] std::expected<zadazi::base::Bytes, ClientError> encode_outgoing_node(NodeWaiterList& sent,
                                                                                   const zadazi::binary::Node& node);

}  // namespace orvalis::client
