// Binary stanza encoder: one pass over a Node that writes every text in its shortest form (token,
// dictionary token, nibble- or hex-packed, address form, or length-prefixed bytes). Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "zadazi/base/bytes.h"
#include "zadazi/binary/error.h"
#include "zadazi/binary/node.h"
#include "zadazi/binary/token.h"

namespace zadazi::binary {

// Marker bytes of the format.
namespace marker {
inline constexpr std::uint8_t kNull = 0x00;
inline constexpr std::uint8_t kDictionary0 = 236;
inline constexpr std::uint8_t kInteropJid = 245;
inline constexpr std::uint8_t kMessengerJid = 246;
inline constexpr std::uint8_t kAdJid = 247;
inline constexpr std::uint8_t kList8 = 248;
inline constexpr std::uint8_t kList16 = 249;
inline constexpr std::uint8_t kJidPair = 250;
inline constexpr std::uint8_t kHex8 = 251;
inline constexpr std::uint8_t kBinary8 = 252;
inline constexpr std::uint8_t kBinary20 = 253;
inline constexpr std::uint8_t kBinary32 = 254;
inline constexpr std::uint8_t kNibble8 = 255;
}  // namespace marker

struct StringClass {
  enum class Kind : std::uint8_t { Empty, Token, DictionaryToken, Nibble, Hex, Raw, JidPair, AdJid };
  Kind kind = Kind::Raw;
  Token token;                      // Token, DictionaryToken
  std::optional<JidServer> server;  // JidPair, AdJid (none: an unrecognised server text)
  std::uint8_t user_length = 0;     // JidPair, AdJid
  std::uint8_t server_offset = 0;   // JidPair, AdJid
  std::uint8_t device = 0;          // AdJid
  friend bool operator==(const StringClass&, const StringClass&) = default;
};

// The class of a text of at most 127 bytes.
StringClass classify_string(std::string_view text) noexcept;
// The address shape of a text, if any.
std::optional<StringClass> classify_jid_string(std::string_view text) noexcept;

// Flag byte 0x00 then one node. `capacity_hint` bytes are reserved first (0: none).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, BinaryError> marshal_node(const Node& node,
                                                                                 std::size_t capacity_hint = 0);
// The same, sized by node_size_plan, handed out as a shared buffer without a copy.
[[nodiscard]] std::expected<base::Bytes, BinaryError> marshal_node_bytes(const Node& node);
// The list header of `count` items, for hand-built stanzas; more than 65,535 items is InvalidNode.
[[nodiscard]] std::expected<void, BinaryError> write_list_header(std::vector<std::uint8_t>& out, std::size_t count);
// Writes one node (no flag byte).
[[nodiscard]] std::expected<void, BinaryError> encode_node(std::vector<std::uint8_t>& out, const Node& node);
// Adds an estimate of the node's encoded size to `total`.
void node_size_plan(const Node& node, std::size_t& total) noexcept;
inline constexpr std::size_t kMaxCapacityHint = 4 * 1024 * 1024;

}  // namespace zadazi::binary
