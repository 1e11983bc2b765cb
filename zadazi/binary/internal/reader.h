// The reading rules shared by the one-shot decoder, the skipper and the streaming reader.
#pragma once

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

  std::size_t remaining() const noexcept { return data.size() - pos; }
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
