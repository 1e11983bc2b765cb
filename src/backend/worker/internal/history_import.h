// A history-sync chunk turned into what the worker files: per conversation the messages to file, the
// reactions, votes, pins and revocations found among them, the conversation's own settings
// and a count of what was skipped and why. A pure transformation of the blob: it runs on the blocking pool,
// reads nothing else and fails only on a stream error, never on a bad message.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/content/content.h"

namespace velmora::backend::worker {

struct HistoryDiagnostics {
  std::uint64_t entries = 0;
  std::uint64_t missing_envelope = 0;
  std::uint64_t missing_key = 0;
  std::uint64_t missing_body = 0;
  std::uint64_t ciphertext_stubs = 0;
  std::uint64_t futureproof_body = 0;
  std::uint64_t edited_wrappers = 0;
  std::uint64_t edit_snapshots = 0;
  std::uint64_t rekeyed_edit_snapshots = 0;
  std::uint64_t invalid_edits = 0;
  std::uint64_t edit_without_key = 0;
  std::uint64_t edit_without_body = 0;
  std::uint64_t encrypted_edits = 0;
  std::uint64_t other_protocol = 0;
  std::uint64_t unclassified = 0;
  friend bool operator==(const HistoryDiagnostics&, const HistoryDiagnostics&) = default;
};
// "HistoryDiagnostics { entries: 3, missing_envelope: 0, ... }"
[[nodiscard]] std::string debug_text(const HistoryDiagnostics& d);

struct HistoryQuote {
  std::string id;
  std::optional<std::string> participant;
  std::optional<std::string> chat;
  std::string preview;
  std::optional<bool> labelled;
};

struct EncryptedEdit {
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> iv;
  std::optional<std::vector<std::uint8_t>> secret;
};

struct HistoryEntryReaction {
  std::optional<std::string> sender;
  bool from_me = false;
  std::string emoji;
};

struct HistoryEntry {
  std::optional<std::int64_t> order;
  std::string id;
  std::optional<std::string> sender;
  std::optional<std::string> sender_name;
  bool from_me = false;
  std::int64_t time = 0;
  std::uint8_t status = 0;
  content::Content content;
  bool edited = false;
  bool forwarded = false;
  std::vector<std::string> mentions;
  std::optional<HistoryQuote> quote;
  std::optional<std::vector<std::uint8_t>> thumbnail;
  std::vector<std::uint8_t> raw;
  std::optional<std::vector<std::uint8_t>> message_secret;
  std::optional<EncryptedEdit> encrypted_edit;
  std::vector<HistoryEntryReaction> reactions;
};

struct SealedBody {
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> iv;
};

struct HistoryReaction {
  std::string target_id;
  std::optional<std::string> sender;
  std::variant<std::string, SealedBody> body;  // the emoji (empty: removed), or sealed under the secret
  std::int64_t time_ms = 0;
  bool from_me = false;
};

// A vote as it came: the encoded vote sub-message, filed by the poll filer.
struct HistoryVote {
  std::vector<std::uint8_t> vote;
  std::string id;
  std::optional<std::string> sender;
  std::int64_t time = 0;
  bool from_me = false;
};

struct HistoryPin {
  std::string target_id;
  std::optional<std::string> sender;
  bool from_me = false;
  std::int64_t time = 0;
  std::uint32_t duration = 0;
  bool pinned = true;
};

// Absent: the stored value stays; zero: not muted; else the end in seconds.
struct MutedUntil {
  std::int64_t seconds = 0;
  friend bool operator==(const MutedUntil&, const MutedUntil&) = default;
};

struct HistoryChat {
  std::string id;
  std::vector<HistoryEntry> entries;
  std::vector<std::string> revoked_ids;
  std::vector<HistoryVote> votes;
  std::vector<HistoryReaction> reactions;
  std::vector<HistoryPin> pins;
  std::optional<std::string> name;
  std::optional<std::string> address_39;
  std::optional<std::string> address_42;
  std::optional<std::int64_t> pinned_at_ms;
  std::optional<MutedUntil> muted_until;
  std::optional<std::uint64_t> ephemeral_setting_timestamp;
  std::optional<std::uint32_t> count_6;
  std::optional<std::uint32_t> ephemeral_expiration;
  std::optional<bool> archived;
  std::optional<bool> marked_unread;
  std::optional<bool> locked;
  std::optional<bool> more_on_phone;
  std::int64_t latest = 0;
  HistoryDiagnostics diagnostics;
};

struct HistoryImport {
  std::vector<HistoryChat> chats;
  std::vector<std::pair<std::string, std::string>> name_pairs;     // (address, name)
  std::vector<std::pair<std::string, std::string>> address_pairs;  // two addresses of one contact
  std::vector<std::vector<std::uint8_t>> sticker_records;          // encoded, as they came
};

// The inflated size a blob may reach.
inline constexpr std::size_t kHistoryInflateLimit = 67108864;

[[nodiscard]] std::expected<HistoryImport, std::string> import_history_blob(std::span<const std::uint8_t> blob);

// Field 25 of a conversation: milliseconds past 100000000000 become seconds, negatives 0.
[[nodiscard]] MutedUntil muted_until_of(std::int64_t value);

}  // namespace velmora::backend::worker
