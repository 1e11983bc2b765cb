// Small pieces other components call: the stored form of the account's reach-out timelock as a notification
// reports it, three list predicates of the receive and call paths, and the typed-text filter of the main
// window's keyboard handling.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zadazi/binary/node.h"
#include "zadazi/json/reader.h"

namespace zadazi::store {

struct Xwa2FetchAccountReachoutTimelock {
  std::optional<std::string> enforcement_type;
  std::optional<bool> is_active;
  std::optional<std::string> time_enforcement_ends;
  friend bool operator==(const Xwa2FetchAccountReachoutTimelock&, const Xwa2FetchAccountReachoutTimelock&) = default;
};

// Reads one timelock value (object or array of up to three fields; a null or missing field is absent).
[[nodiscard]] json::Result<Xwa2FetchAccountReachoutTimelock> read_reachout_timelock(json::Reader& reader);

// True when some encrypted child lacks a usable type ("pkmsg", "skmsg", "msmsg", "msg") or a byte payload.
[[nodiscard]] bool has_unusable_enc_child(std::span<const binary::Node> children) noexcept;

struct CodecOffer {
  std::string name;
  std::uint32_t rate = 0;
};
// True when an offer names "opus" (any ASCII letter case) at exactly the expected rate.
[[nodiscard]] bool offers_opus_at_rate(std::span<const CodecOffer> offers, std::uint32_t expected_rate) noexcept;

// True when a participant whose device-less address equals `jid` is in the state "connected" (exactly). Any
// participant type with a `jid` (binary::Jid) and an optional text `state` will do: the call code's own.
template <typename Participant>
[[nodiscard]] bool call_participant_connected(std::span<const Participant> participants, const binary::Jid& jid) {
  for (const Participant& p : participants) {
    if (p.state && *p.state == "connected" && p.jid.to_non_ad() == jid) return true;
  }
  return false;
}

// Applied to each event of a frame's input in order: `text_input` is the text of a text-input event (as code
// points), none for any other event. A text-input event with something other than white space gives its
// characters other than white space to `typed` and is dropped (false); every other event stays (true).
[[nodiscard]] bool take_typed_text(std::optional<std::u32string_view> text_input, std::u32string& typed);

}  // namespace zadazi::store
