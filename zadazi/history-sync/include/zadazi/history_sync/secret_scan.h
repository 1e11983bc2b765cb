// Message secrets harvested from the stored messages of a history-sync blob without decoding them: a raw
// scan of one history message's bytes that pulls out the id, sender details, time stamp, the 32-byte
// secret and two flags. Where the scan meets a form it does not handle (groups, repeated wrappers, deep
// nesting) it answers FullDecode, and the caller decodes that one message and applies the decoded-form
// predicates below, which give the same answers. Nothing here fails or allocates; malformed input is Skip.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace message_schema {
struct Message;
}

namespace zadazi::history_sync {

using Payload = std::span<const std::uint8_t>;

// Views into the history message's payload, which the caller keeps alive.
struct HistorySecretCandidate {
  std::optional<std::uint64_t> timestamp;
  std::string_view message_id;
  Payload secret;
  std::optional<std::string_view> key_participant;
  std::optional<std::string_view> participant;
  bool from_me = false;
  bool special_content = false;
  bool bot_marker = false;
};

struct ScanOutcome {
  enum class Kind : std::uint8_t { Found, Skip, FullDecode };
  Kind kind = Kind::Skip;
  HistorySecretCandidate candidate;  // Found only
};

// What one Message level holds for the scan. Slots: wrappers 31, 40, 37, 55, 53 and 58, in that order.
struct MessageLevelScan {
  std::array<Payload, 6> slots{};
  std::array<bool, 6> present{};
  Payload secret;
  std::uint64_t context_flags = 0;  // one bit per content kind
  bool bot_marker = false;
  bool special_content = false;
};

// The scans' refusals: nothing to harvest, or a form for the full decoder.
enum class ScanStop : std::uint8_t { Skip, FullDecode };

template <class T>
struct Scanned {
  std::optional<T> value;
  ScanStop stop = ScanStop::Skip;  // when no value
};

[[nodiscard]] ScanOutcome extract_history_secret_candidate(Payload history_message);

struct MessageKeyFields {
  bool from_me = false;
  std::optional<std::string_view> message_id;
  std::optional<std::string_view> participant;
};
// Overwrites the destinations as it meets the fields; none on success.
[[nodiscard]] std::optional<ScanStop> scan_message_key(Payload key, MessageKeyFields& out);
[[nodiscard]] Scanned<MessageLevelScan> scan_message_level(Payload message);
[[nodiscard]] Scanned<MessageLevelScan> descend_wrapped_messages(const MessageLevelScan& outermost);

// The decoded-form answers, for messages the raw scan hands to the full decoder.
[[nodiscard]] bool message_has_bot_marker(const message_schema::Message& message);
[[nodiscard]] bool innermost_has_special_content(const message_schema::Message& message);
[[nodiscard]] bool innermost_context_flag_set(const message_schema::Message& message);

}  // namespace zadazi::history_sync
