// The participant hash: a ten-character summary ("2:" and eight Base64 characters) of a set of device
// addresses that senders attach to messages and receivers recompute. Order does not matter; duplicates do.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zadazi/binary/jid.h"

namespace zadazi::send {

struct PhashError {
  std::uint64_t bytes = 0;  // the size of the rendered texts
  // "participant list is too large to hash: {} bytes of rendered JIDs"
  [[nodiscard]] std::string message() const;
  friend bool operator==(const PhashError&, const PhashError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const PhashError& e) { return os << e.message(); }
};

using TextSpan = std::pair<std::uint32_t, std::uint32_t>;

// Appends the participant-hash form of one address: user ".0:" device "@" server, or the server alone
// when the user is empty.
void write_phash_form(const binary::Jid& jid, std::string& out);

// Hashes the texts `buffer[start, end)` named by `spans`, sorted bytewise (stable), concatenated.
// Fails when the buffer exceeds 4,294,967,295 bytes.
[[nodiscard]] std::expected<std::string, PhashError> participant_hash_of_texts(std::string_view buffer,
                                                                               std::span<TextSpan> spans);

[[nodiscard]] std::expected<std::string, PhashError> participant_hash(std::span<const binary::Jid> devices);

// How the send path goes on when a hash cannot be computed: it logs a warning ("Failed to compute DM
// phash: ..." or "Failed to compute group phash: ...") and sends without a hash.
enum class PhashUse : std::uint8_t { Direct, Group };
[[nodiscard]] std::optional<std::string> phash_or_warn(std::expected<std::string, PhashError> hash, PhashUse use);

// The participant hash of a direct message's devices as sent; none (logged) when it cannot be computed.
[[nodiscard]] std::optional<std::string> direct_message_phash(std::span<const binary::Jid> devices);

// Whether the hash of `devices` equals `hash`; a failure counts as not equal.
[[nodiscard]] bool participant_hash_matches(std::span<const binary::Jid> devices, std::string_view hash);

}  // namespace zadazi::send
