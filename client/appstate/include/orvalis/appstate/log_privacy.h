// Log forms of what app-state mutations name: an address shows only its server kind, any other identifier
// a short digest under a key drawn once per process (equal texts match within one run, never across runs).
#pragma once

#include <zadazi/appstate/mutation.h>
#include <zadazi/binary/jid.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orvalis::appstate {

// "…@lid", "…@s.whatsapp.net".
[[nodiscard]] std::string redacted_jid(const zadazi::binary::Jid& jid);
// "id#" and the first 8 bytes of HMAC-SHA256 over the text in lower-case hex: 19 characters.
[[nodiscard]] std::string keyed_hex_digest(std::string_view text);
// "0" stays; an address gives its redacted form; anything else its digest.
[[nodiscard]] std::string redacted_jid_text(std::string_view text);

struct MutationOutcome;
struct MutationLogContext;

// "<no-command>" for none; "unknown=" and a digest for an unclaimed name outside the known ones; otherwise the
// name with the characters that could reorder or break a line replaced by U+FFFD.
[[nodiscard]] std::string app_state_action_log_name(std::string_view name, const MutationOutcome& outcome);

// A short description of a mutation's value: a flag, a flag with an end time, two flags or a count.
struct MutationValueSummary {
  enum class Kind : std::uint8_t { None, Flag, FlagUntil, TwoFlags, Count };
  Kind kind = Kind::None;
  std::string_view name;
  bool value = false;
  std::string_view second_name;
  bool second_value = false;
  std::int64_t until = 0;
  std::uint64_t count = 0;
  [[nodiscard]] std::string text() const;  // empty for None
};
[[nodiscard]] MutationValueSummary describe_mutation_value(const zadazi::appstate::Mutation& mutation);

// The one line per applied mutation: trace for a full sync, debug otherwise; nothing is built when the
// level is off.
void log_app_state_mutation(const MutationLogContext& context, bool log_full_sync, std::string_view handler,
                            const zadazi::appstate::Mutation& mutation, const MutationOutcome& outcome,
                            const MutationValueSummary& summary);

}  // namespace orvalis::appstate
