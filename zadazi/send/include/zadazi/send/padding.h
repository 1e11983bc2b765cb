// The random padding every message plaintext carries before encryption (n bytes of value n, n from 1 to
// 16; the receiver strips as many bytes as the last one says), the message's context appended as field 35,
// and the filter of the devices a message is encrypted for.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zadazi/binary/jid.h"

namespace message_schema {
struct Message;
struct MessageContextInfo;
}  // namespace message_schema

namespace zadazi::send {

// (r AND 15) + 1 for a fresh random 32-bit r from the thread's generator.
[[nodiscard]] std::uint8_t random_pad_length() noexcept;
// Appends n bytes of value n.
void append_padding(std::vector<std::uint8_t>& bytes, std::uint8_t n);
// Appends random padding in place.
void pad_message_bytes(std::vector<std::uint8_t>& bytes);

// The message's encoding, then random padding, in one buffer of the exact final size.
[[nodiscard]] std::vector<std::uint8_t> marshal_padded_message(const message_schema::Message& message);
// The same with the context, when given, appended as field 35 (key 0x9A 0x02, length, encoding).
[[nodiscard]] std::vector<std::uint8_t> marshal_padded_message_with_context(
    const message_schema::Message& message, const message_schema::MessageContextInfo* context);
// The same for a message already encoded.
[[nodiscard]] std::vector<std::uint8_t> pad_encoded_message_with_context(
    std::span<const std::uint8_t> encoded, const message_schema::MessageContextInfo* context);

// The devices a message is encrypted for: hosted servers and device 99 are skipped.
[[nodiscard]] bool is_sendable_device(const binary::Jid& device) noexcept;
[[nodiscard]] std::vector<binary::Jid> sendable_device_addresses(std::span<const binary::Jid> devices);

// A bot address: on the bot server, or a phone-number user with device 0 whose user starts with 1313555
// or 131655500.
[[nodiscard]] bool is_bot_address(const binary::Jid& address) noexcept;
// A message from a bot in a chat that is not itself a bot.
[[nodiscard]] bool involves_bot(const binary::Jid& chat, const binary::Jid& sender) noexcept;

}  // namespace zadazi::send
