#include "zadazi/iq/message_id.h"

#include <fmt/format.h>

#include <array>

#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/random.h"

namespace zadazi::iq {

std::optional<MessageId> MessageId::from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return MessageId(text);
}

std::optional<MessageId> MessageId::from_string(std::string&& text) {
  const std::string owned = std::move(text);
  return from_text(owned);
}

std::string generate_message_id(std::uint64_t unix_seconds, const std::optional<binary::Jid>& own_phone_address,
                                std::span<const std::uint8_t, 16> random) {
  crypto::Sha256 digest;
  std::array<std::uint8_t, 8> time{};
  for (std::size_t i = 0; i < time.size(); ++i) time[i] = static_cast<std::uint8_t>(unix_seconds >> (56 - 8 * i));
  digest.update(crypto::ByteView(time));
  if (own_phone_address) {
    // The Signal-address name of a phone user: user, "@", the legacy server name; no device or agent.
    digest.update(own_phone_address->user.view());
    digest.update(std::string_view("@"));
    digest.update(binary::jid_server_legacy_name(binary::JidServer::Pn));
  }
  digest.update(crypto::ByteView(random.data(), random.size()));
  const auto sum = digest.finalize();

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id = "3EB0";
  id.reserve(22);
  for (std::size_t i = 0; i < 9; ++i) {
    id.push_back(kHex[sum[i] >> 4]);
    id.push_back(kHex[sum[i] & 0x0f]);
  }
  return id;
}

std::string generate_message_id(std::uint64_t unix_seconds, const std::optional<binary::Jid>& own_phone_address) {
  std::array<std::uint8_t, 16> random{};
  crypto::os_random(random);
  return generate_message_id(unix_seconds, own_phone_address, random);
}

MessageId new_message_id(std::int64_t unix_millis, const std::optional<binary::Jid>& own_phone_address) {
  const std::int64_t seconds = unix_millis / 1000;
  auto id = MessageId::from_text(
      generate_message_id(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds), own_phone_address));
  return *id;  // a generated id is never empty
}

std::string RequestIdGenerator::prefix_from(std::uint8_t first, std::uint8_t second) {
  return fmt::format("{}.{}", first, second);
}

namespace {
std::string random_prefix() {
  std::array<std::uint8_t, 2> bytes{};
  crypto::os_random(bytes);
  return RequestIdGenerator::prefix_from(bytes[0], bytes[1]);
}
}  // namespace

RequestIdGenerator::RequestIdGenerator() : RequestIdGenerator(random_prefix()) {}

RequestIdGenerator::RequestIdGenerator(std::string prefix)
    : prefix_(std::move(prefix)), counter_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::string RequestIdGenerator::next_id() const {
  const std::uint64_t n = counter_->fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}-{}", prefix_, n);
}

}  // namespace zadazi::iq
