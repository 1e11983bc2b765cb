// The value of a pending inbound row: every received occurrence of one message, with its raw payload and
// its decoded form, so that a message whose ratchet step is already durable can be delivered again after a
// crash or a failed commit. Binary, little-endian, versions 1, 3 and 4 read, version 4 written; legacy rows
// (one encoded `Message`) are read as a journal of one occurrence. Payloads are shared slices of the stored
// buffer; an unchanged journal is written back as the bytes it was read from. Pure; bad input is an error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zadazi/base/bytes.h"

namespace orvalis::receive {

inline constexpr std::size_t kPendingJournalBound = 4'194'304;
// The in-memory record of one occurrence, counted against the bound.
inline constexpr std::size_t kOccurrenceRecordBytes = 96;

using ProducerIdentity = std::array<std::uint8_t, 16>;

struct PendingOccurrence {
  bool indexed = false;
  std::uint32_t index = 0;     // 0 for legacy occurrences
  zadazi::base::Bytes first;   // the raw payload, or the same bytes as `second`
  zadazi::base::Bytes second;  // the decoded `Message`, encoded
  std::optional<ProducerIdentity> producer;

  [[nodiscard]] bool same_producer(const PendingOccurrence& o) const noexcept { return producer == o.producer; }
  [[nodiscard]] bool same_payloads(const PendingOccurrence& o) const noexcept;
  friend bool operator==(const PendingOccurrence& a, const PendingOccurrence& b) noexcept;
};

class PendingJournal {
 public:
  std::vector<PendingOccurrence> occurrences;
  ProducerIdentity id{};
  std::optional<zadazi::base::Bytes> backing;  // versions 3 and 4: the bytes it was read from

  // An empty journal with a random id.
  [[nodiscard]] static PendingJournal fresh();
  [[nodiscard]] static std::expected<PendingJournal, std::string> decode(const zadazi::base::Bytes& stored);
  [[nodiscard]] std::expected<zadazi::base::Bytes, std::string> encode() const;
  // The number of occurrences, or "empty pending journal", "unordered pending producer occurrences",
  // "mixed indexed and legacy producer occurrences".
  [[nodiscard]] std::expected<std::size_t, std::string> validate_occurrences() const;
  [[nodiscard]] std::expected<void, std::string> merge_producer(PendingOccurrence occurrence);
  [[nodiscard]] std::expected<bool, std::string> matches_backing(const zadazi::base::Bytes& backing) const;
};

// A read position over a shared buffer; slices share it.
class JournalCursor {
 public:
  explicit JournalCursor(zadazi::base::Bytes bytes, std::size_t position = 0)
      : bytes_(std::move(bytes)), position_(position) {}
  [[nodiscard]] std::expected<zadazi::base::Bytes, std::string> read_bytes(std::size_t n);
  [[nodiscard]] std::expected<std::uint32_t, std::string> read_u32();
  [[nodiscard]] std::expected<std::uint8_t, std::string> read_u8();
  [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - position_; }

 private:
  zadazi::base::Bytes bytes_;
  std::size_t position_;
};

}  // namespace orvalis::receive
