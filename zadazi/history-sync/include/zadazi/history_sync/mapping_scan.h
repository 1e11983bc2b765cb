// LID and phone-number address pairs and the account's own push name, read from the raw records of a
// history-sync blob (top-level fields 15 and 7, and conversation fields 39 and 42), and the pass that keeps
// one entry per LID user and per phone-number user. Malformed records give none; nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/small_string.h"

namespace zadazi::history_sync {

struct HistoryLidPnMapping {
  base::SmallString pn_user;
  base::SmallString lid_user;
  bool from_conversation = false;
  friend bool operator==(const HistoryLidPnMapping&, const HistoryLidPnMapping&) = default;
};

// At `pos`, just after a key of wire type 2: the value as text, `pos` moved past it; none when the length
// is truncated, the value runs past the end or is not valid UTF-8.
[[nodiscard]] std::optional<std::string_view> read_text_field(std::span<const std::uint8_t> payload, std::size_t& pos);

struct LenientText {
  enum class Kind : std::uint8_t { Text, InvalidText, Malformed };
  Kind kind = Kind::Malformed;
  std::string_view text;  // Text only
};
// InvalidText moves `pos` past the value (the field is ignored); Malformed leaves it unchanged.
[[nodiscard]] LenientText read_text_field_lenient(std::span<const std::uint8_t> payload, std::size_t& pos);

[[nodiscard]] std::optional<HistoryLidPnMapping> scan_lid_pn_record(std::span<const std::uint8_t> record);
[[nodiscard]] std::optional<HistoryLidPnMapping> build_lid_pn_mapping(std::string_view pn_text,
                                                                      std::string_view lid_text,
                                                                      bool from_conversation);
[[nodiscard]] std::optional<std::string> find_own_push_name(std::span<const std::uint8_t> record,
                                                            std::string_view own_user);
// One entry per LID user and per phone-number user: mapping records before conversation entries, earlier
// before later; the order of the kept entries is kept.
void dedup_lid_pn_mappings(std::vector<HistoryLidPnMapping>& mappings);

}  // namespace zadazi::history_sync
