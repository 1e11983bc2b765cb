// Between a received frame and the decoder: `unpack_frame` strips the flag byte and inflates when bit
// 0x02 is set; `NodeStreamReader` walks a frame element by element, over plain bytes or over an inflater
// that produces output on demand; `ZlibPool` keeps one idle inflater per thread.
//
// Lifetime of what the streaming reader hands out: every event and child node carries `backing`, a
// handle on the bytes its texts borrow from. The reader never moves or frees bytes that a live handle
// covers (it copies its window instead of compacting it in place), so a view stays valid for as long as
// the event or node that holds it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zadazi/base/bytes.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/error.h"
#include "zadazi/binary/node.h"

namespace zadazi::binary {

inline constexpr std::size_t kFrameInflateLimit = 16 * 1024 * 1024;

// Inflate failures are I/O errors whose payload is the decompressor's text.
using base::IoError;

// The node bytes of a received frame: a view of the same buffer when uncompressed, else inflated
// (at most 16 MiB).
[[nodiscard]] std::expected<base::Bytes, BinaryError> unpack_frame(const base::Bytes& frame);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> inflate_all_pooled(std::span<const std::uint8_t> data,
                                                                                   std::size_t limit);

class Inflater;  // a zlib inflater (RFC 1950 streams)
struct InflaterDeleter {
  void operator()(Inflater* inflater) const noexcept;  // hands it back to this thread's pool
};
using PooledInflater = std::unique_ptr<Inflater, InflaterDeleter>;

namespace zlib_pool {
// The most recently returned inflater of this thread, reset; or a new one.
PooledInflater take();
// Keeps it when this thread's pool is empty, else releases it.
void give_back(PooledInflater inflater);
std::size_t idle_count() noexcept;
}  // namespace zlib_pool

class InflateReader {
 public:
  InflateReader(base::Bytes input, std::size_t initial_window, std::size_t growth_step, std::size_t output_limit);

  // One inflate step into the window (no flush).
  [[nodiscard]] std::expected<void, IoError> read();
  // Inflates the rest and returns the unread part of the window; gives the inflater back.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_to_end();

  std::span<const std::uint8_t> unread() const noexcept { return {window_ + start_, length_ - start_}; }
  // A shared handle on the unread bytes (what views into them must hold).
  base::Bytes unread_handle() const noexcept;
  void consume(std::size_t n) noexcept { start_ += std::min(n, length_ - start_); }
  bool finished() const noexcept { return finished_; }
  bool ended() const noexcept { return ended_; }
  std::uint64_t total_in() const noexcept { return total_in_; }
  std::uint64_t total_out() const noexcept { return total_out_; }
  void release_inflater() noexcept { inflater_.reset(); }

 private:
  void compact();
  void resize_window(std::size_t capacity);

  base::Bytes input_;
  std::size_t input_used_ = 0;
  std::shared_ptr<std::uint8_t[]> storage_;
  std::uint8_t* window_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t length_ = 0;
  std::uint64_t total_in_ = 0;
  std::uint64_t total_out_ = 0;
  PooledInflater inflater_;
  std::size_t growth_step_;
  std::size_t limit_;
  bool finished_ = false;
  bool ended_ = false;
};

struct NodeStreamEvent {
  enum class Kind : std::uint8_t { Start, End };
  Kind kind = Kind::End;
  base::Bytes backing;  // keeps the borrowed bytes alive; declared before the node
  // Start: tag, attributes, and content other than children.
  NodeRef node;
  bool has_children = false;
  std::size_t child_count = 0;
};

class NodeStreamReader {
 public:
  // Over the node bytes of an uncompressed frame (after the flag byte).
  static NodeStreamReader over_bytes(base::Bytes node_bytes);
  // Over the compressed rest of a frame: window 4096, growth 4096, output limit 16 MiB.
  static NodeStreamReader over_inflater(base::Bytes compressed);

  [[nodiscard]] std::expected<NodeStreamEvent, BinaryError> next_event();
  // The next child of the innermost open element, read whole; none when it has no further children.
  [[nodiscard]] std::expected<std::optional<DecodedNode>, BinaryError> read_child_node();
  // Skips the unread children of the innermost element (validating them) and closes it.
  [[nodiscard]] std::expected<void, BinaryError> skip_element();
  // Closes every open element, then requires the input to end exactly.
  [[nodiscard]] std::expected<void, BinaryError> finish();

  std::size_t open_elements() const noexcept { return open_.size(); }
  std::uint64_t consumed() const noexcept { return consumed_; }

  // All inflated bytes of the frame, for a fall-back to a whole-frame decode; none when the reader reads
  // plain bytes or has already consumed anything.
  friend std::expected<std::optional<std::vector<std::uint8_t>>, BinaryError> inflate_frame(NodeStreamReader reader);

 private:
  NodeStreamReader() = default;
  void commit() noexcept;
  std::span<const std::uint8_t> window() const noexcept;
  base::Bytes window_handle() const noexcept;
  [[nodiscard]] std::expected<bool, BinaryError> fill(std::size_t current_length);
  // Runs `step` over the window, pulling more bytes on UnexpectedEof while the source can give them.
  template <class Step>
  auto with_fill(Step step)
      -> decltype(step(std::declval<std::span<const std::uint8_t>>(), std::declval<std::size_t&>()));

  base::Bytes plain_;
  std::size_t plain_start_ = 0;
  std::unique_ptr<InflateReader> inflate_;
  std::size_t pending_ = 0;
  std::uint64_t consumed_ = 0;
  std::vector<std::size_t> open_;  // unread children of each open element
  bool started_ = false;
};

}  // namespace zadazi::binary
