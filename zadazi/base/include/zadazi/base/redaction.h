// Log-safe tags. `redaction_hash` is a keyed 64-bit hash (SipHash-1-3 over the bytes and one 0xFF byte)
// whose keys are drawn once per process from the system's random source: the same text gives the same
// tag throughout a run and an unrelated one in the next.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zadazi::base {

// SipHash-1-3 with the given keys (exposed for known-answer tests).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept;

std::uint64_t redaction_hash(std::string_view text) noexcept;
// The same hash with explicit keys (for tests).
std::uint64_t redaction_hash_keyed(std::uint64_t k0, std::uint64_t k1, std::string_view text) noexcept;

// Appends `prefix` and the 16 lower-case hex digits of `redaction_hash(text)`.
void append_redaction_tag(std::string& out, std::string_view prefix, std::string_view text);
std::string redaction_tag(std::string_view prefix, std::string_view text);
// `text` with the 16 hex digits after each '#' taken out, so a check that a value is absent from a log line
// does not trip over digits of a tag.
std::string without_redaction_tags(std::string_view text);

}  // namespace zadazi::base
