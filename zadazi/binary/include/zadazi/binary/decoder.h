// Binary stanza decoder: turns one frame body into a NodeRef whose texts and byte content borrow from
// the input (tokens are static texts; packed and address texts are owned). Bad input is always a
// returned BinaryError. Nesting is limited to 128 levels; address forms never nest inside address forms.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zadazi/base/bytes.h"
#include "zadazi/binary/error.h"
#include "zadazi/binary/node.h"

namespace zadazi::binary {

// Exactly one node; bytes after it fail with LeftoverData. The result borrows from `body`.
[[nodiscard]] std::expected<NodeRef, BinaryError> unmarshal_node(std::span<const std::uint8_t> body);
// Validates one node without building it; the same rules and errors as unmarshal_node.
[[nodiscard]] std::expected<void, BinaryError> validate_node(std::span<const std::uint8_t> body);

// A decoded node together with the buffer it borrows from, so neither outlives the other.
struct DecodedNode {
  base::Bytes buffer;  // declared first: destroyed after the node
  NodeRef node;
};
[[nodiscard]] std::expected<DecodedNode, BinaryError> unmarshal_shared(base::Bytes body);

}  // namespace zadazi::binary
