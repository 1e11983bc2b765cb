// The reading rules shared by the one-shot decoder, the skipper and the streaming reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "zadazi/binary/error.h"
#include "zadazi/binary/node.h"

namespace zadazi::binary_internal {

using binary::BinaryError;
using binary::NodeRef;

inline constexpr std::size_t kMaxDepth = 128;

struct Cursor {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  // Bytes that list reservations have already counted on (3 per child, 2 per attribute pair). Every
  // element of a real tree takes at least that many bytes of the input, so one budget of the input's
  // size for the whole walk never shortens a true reservation, while announced counts nested inside
  // each other can no longer reserve the same bytes again at every level.
  std::size_t promised = 0;

  std::size_t remaining() const noexcept { return data.size() - pos; }
  // How many of `count` announced elements of `cost` bytes each may be reserved now.
  std::size_t reservable(std::size_t count, std::size_t cost) noexcept {
    std::size_t left = data.size() > promised ? data.size() - promised : 0;
    std::size_t n = std::min({count, remaining() / cost, left / cost});
    promised += n * cost;
    return n;
  }
};

// A node header: tag, attributes, and the content or, for a child list, its child count.
struct NodeHeader {
  NodeRef node;  // content holds everything but children
  bool has_children = false;
  std::size_t child_count = 0;
};

[[nodiscard]] std::expected<NodeHeader, BinaryError> read_node_header(Cursor& c);
[[nodiscard]] std::expected<NodeRef, BinaryError> decode_node(Cursor& c, std::size_t depth);
[[nodiscard]] std::expected<void, BinaryError> skip_node(Cursor& c, std::size_t depth);

}  // namespace zadazi::binary_internal
