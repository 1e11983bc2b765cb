// Identifiers of the stanzas the client originates: message ids (everything that later refers to a message
// carries one) and request ids (matched against the reply's id; unique within one client's lifetime).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zadazi/base/small_string.h"
#include "zadazi/binary/jid.h"

namespace zadazi::iq {

// A message id that is never empty; generated ids (22 characters) stay inline.
class MessageId {
 public:
  [[nodiscard]] static std::optional<MessageId> from_text(std::string_view text);
  // Takes the text over: none for an empty one; up to 24 bytes are held inline, a longer id on the heap.
  // The string's own buffer is released either way.
  [[nodiscard]] static std::optional<MessageId> from_string(std::string&& text);

  std::string_view view() const noexcept { return text_.view(); }
  const base::SmallString& text() const noexcept { return text_; }
  friend bool operator==(const MessageId& a, const MessageId& b) noexcept { return a.view() == b.view(); }

 private:
  explicit MessageId(std::string_view text) : text_(text) {}
  base::SmallString text_;
};

// "3EB0" and the first nine bytes, in upper-case hex, of SHA-256 over the time (8 bytes, big-endian), the
// own phone-number user in its Signal-address form when paired, and 16 random bytes.
[[nodiscard]] std::string generate_message_id(std::uint64_t unix_seconds,
                                              const std::optional<binary::Jid>& own_phone_address);
// The same with the random bytes given (the digest input is otherwise as above).
[[nodiscard]] std::string generate_message_id(std::uint64_t unix_seconds,
                                              const std::optional<binary::Jid>& own_phone_address,
                                              std::span<const std::uint8_t, 16> random);

// The client's message-id operation: milliseconds of its clock divided by 1000 (negative clamps to 0).
[[nodiscard]] MessageId new_message_id(std::int64_t unix_millis, const std::optional<binary::Jid>& own_phone_address);

// Request ids "<prefix>-<n>". Copies share the counter, so every copy of one client's generator draws from
// one sequence without a lock.
class RequestIdGenerator {
 public:
  // A prefix of two random bytes as unpadded decimals joined by a full stop ("17.203").
  RequestIdGenerator();
  explicit RequestIdGenerator(std::string prefix);

  [[nodiscard]] std::string next_id() const;
  const std::string& prefix() const noexcept { return prefix_; }

  // The prefix form for two given bytes.
  [[nodiscard]] static std::string prefix_from(std::uint8_t first, std::uint8_t second);

 private:
  std::string prefix_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace zadazi::iq
