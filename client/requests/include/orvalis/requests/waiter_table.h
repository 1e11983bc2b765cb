// The client's table of stanza-id waiters: info/query replies, acknowledgements and streaming replies meet
// the task that waits for them here. At most one waiter per id; every registration is stamped so that its
// guard removes only its own entry, never a later registration under the same id.
#pragma once

#include <zadazi/runtime/oneshot.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "zadazi/binary/node.h"

namespace zadazi::binary {
class NodeStreamReader;
}

namespace orvalis::client {

// A received node shared by every consumer; it may keep its frame buffer alive.
using SharedNode = std::shared_ptr<const zadazi::binary::Node>;

// Waits for the node (reply or acknowledgement) with its id.
struct NodeWaiter {
  zadazi::runtime::OneshotSender<SharedNode> reply;
};

// What a streaming waiter is handed: the frame decoder's reader over a reply of type "result", positioned
// after the stanza's head (no node tree is built), or the reply as a decoded node (an error reply, or a
// frame decoded while streaming was not allowed).
using StreamingInput = std::variant<std::reference_wrapper<zadazi::binary::NodeStreamReader>, SharedNode>;

// Turns the reply into the request's typed result as it arrives. Runs on the decoding or the routing side,
// never on the waiting task: it must not block or touch the table.
struct StreamingWaiter {
  std::move_only_function<void(StreamingInput)> consume;
};

// The participant-hash check of a sent group message, completed by its acknowledgement.
struct PhashCheck {
  std::string expected_hash;
  std::optional<std::uint64_t> generation;  // set when the check is bound to its connection
  std::shared_ptr<void> repair;             // what the send path needs to repair the chat
  std::string chat{};                       // the chat's address text: repairs in flight are keyed by it
};

using Waiter = std::variant<NodeWaiter, StreamingWaiter, PhashCheck>;

struct WaiterEntry {
  Waiter waiter;
  std::uint64_t generation = 0;
  // Entries no task waits on (acknowledgement checks) carry the sweep count at their registration; the
  // others are removed by their own guard.
  std::optional<std::uint64_t> sweep_stamp;
};

class WaiterTable {
 public:
  WaiterTable();

  // The new stamp (never 0), or 0 when the id is taken: then the new waiter is dropped, the table unchanged.
  std::uint64_t insert_if_absent(std::string id, Waiter waiter);
  std::optional<WaiterEntry> take(std::string_view id);
  // Takes the entry only when it is a streaming waiter; an entry of another kind stays in place.
  std::optional<StreamingWaiter> take_streaming(std::string_view id);
  // Removes the entry only while it carries `stamp`.
  bool remove_if_current(std::string_view id, std::uint64_t stamp);
  // Drops every entry: their waits end with a closed channel.
  void clear();
  // The keepalive's sweep, once per tick: drops the stamped entries registered before the previous sweep
  // (so each one outlives at least one full tick), then counts the sweep. Answers how many it dropped.
  std::size_t sweep_stale();

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool contains(std::string_view id) const;
  // Read without the lock by the frame decoder.
  [[nodiscard]] std::size_t streaming_count() const noexcept {
    return streaming_count_->load(std::memory_order_acquire);
  }
  [[nodiscard]] std::shared_ptr<const std::atomic<std::size_t>> streaming_counter() const { return streaming_count_; }

  // Tests only: the stamp of the last insert.
  void set_last_stamp_for_test(std::uint64_t value);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void count_out(const WaiterEntry& entry) noexcept;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, WaiterEntry, Hash, std::equal_to<>> entries_;
  std::uint64_t next_generation_ = 0;
  std::uint64_t sweeps_ = 0;
  std::shared_ptr<std::atomic<std::size_t>> streaming_count_;
};

// Removes its registration when the wait ends, however it ends.
class WaiterGuard {
 public:
  WaiterGuard(std::shared_ptr<WaiterTable> table, std::string id, std::uint64_t stamp) noexcept
      : table_(std::move(table)), id_(std::move(id)), stamp_(stamp) {}
  WaiterGuard(WaiterGuard&& o) noexcept : table_(std::move(o.table_)), id_(std::move(o.id_)), stamp_(o.stamp_) {}
  WaiterGuard& operator=(WaiterGuard&&) = delete;
  ~WaiterGuard() {
    if (table_) table_->remove_if_current(id_, stamp_);
  }

 private:
  std::shared_ptr<WaiterTable> table_;
  std::string id_;
  std::uint64_t stamp_;
};

}  // namespace orvalis::client
