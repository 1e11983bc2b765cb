#include "zadazi/send/padding.h"

#include <array>

#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "zadazi/crypto/random.h"

namespace zadazi::send {
namespace {

constexpr std::array<std::uint8_t, 2> kContextKey{0x9a, 0x02};  // field 35, length-delimited

// One size pass; a record of 2 GiB or more goes through the checked encoder, which stops the program as
// every schema encode of that size does.
template <typename T>
std::uint32_t sized(const T& value, message_schema::SizeCache& cache) {
  const std::uint32_t len = message_schema::encoded_len_with_cache(value, cache);
  if (len >= message_schema::kMaxMessageLength) (void)message_schema::encode(value);
  return len;
}

std::size_t context_size(std::uint32_t context_len) {
  return kContextKey.size() + message_schema::varint_len(context_len) + context_len;
}

void append_context(std::vector<std::uint8_t>& out, const message_schema::MessageContextInfo& context,
                    message_schema::SizeCache& cache, std::uint32_t context_len) {
  out.insert(out.end(), kContextKey.begin(), kContextKey.end());
  message_schema::put_varint(out, context_len);
  message_schema::encode_raw(context, cache, out);
}

}  // namespace

std::uint8_t random_pad_length() noexcept {
  return static_cast<std::uint8_t>((crypto::thread_rng().next_u32() & 15u) + 1u);
}

void append_padding(std::vector<std::uint8_t>& bytes, std::uint8_t n) { bytes.insert(bytes.end(), n, n); }

void pad_message_bytes(std::vector<std::uint8_t>& bytes) { append_padding(bytes, random_pad_length()); }

std::vector<std::uint8_t> marshal_padded_message(const message_schema::Message& message) {
  return marshal_padded_message_with_context(message, nullptr);
}

std::vector<std::uint8_t> marshal_padded_message_with_context(const message_schema::Message& message,
                                                              const message_schema::MessageContextInfo* context) {
  message_schema::SizeCache message_cache;
  message_schema::SizeCache context_cache;
  const std::uint32_t message_len = sized(message, message_cache);
  const std::uint32_t context_len = context != nullptr ? sized(*context, context_cache) : 0;
  const std::uint8_t n = random_pad_length();
  std::vector<std::uint8_t> out;
  out.reserve(message_len + (context != nullptr ? context_size(context_len) : 0) + n);
  message_schema::encode_raw(message, message_cache, out);
  if (context != nullptr) append_context(out, *context, context_cache, context_len);
  append_padding(out, n);
  return out;
}

std::vector<std::uint8_t> pad_encoded_message_with_context(std::span<const std::uint8_t> encoded,
                                                           const message_schema::MessageContextInfo* context) {
  message_schema::SizeCache context_cache;
  const std::uint32_t context_len = context != nullptr ? sized(*context, context_cache) : 0;
  const std::uint8_t n = random_pad_length();
  std::vector<std::uint8_t> out;
  out.reserve(encoded.size() + (context != nullptr ? context_size(context_len) : 0) + n);
  out.insert(out.end(), encoded.begin(), encoded.end());
  if (context != nullptr) append_context(out, *context, context_cache, context_len);
  append_padding(out, n);
  return out;
}

bool is_sendable_device(const binary::Jid& device) noexcept {
  return device.server != binary::JidServer::Hosted && device.server != binary::JidServer::HostedLid &&
         device.device != 99;
}

std::vector<binary::Jid> sendable_device_addresses(std::span<const binary::Jid> devices) {
  std::vector<binary::Jid> out;
  out.reserve(devices.size());
  for (const auto& d : devices)
    if (is_sendable_device(d)) out.push_back(d);
  return out;
}

bool is_bot_address(const binary::Jid& address) noexcept {
  if (address.server == binary::JidServer::Bot) return true;
  if (address.server != binary::JidServer::Pn || address.device != 0) return false;
  const std::string_view user = address.user.view();
  return user.starts_with("1313555") || user.starts_with("131655500");
}

bool involves_bot(const binary::Jid& chat, const binary::Jid& sender) noexcept {
  if (is_bot_address(chat)) return false;
  return is_bot_address(sender);
}

}  // namespace zadazi::send
