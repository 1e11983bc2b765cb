// The decisions around the chat socket's Noise handshake: resume (IK) or full (XX), what a failure is
// reported as, and whether the cached server chain must be forgotten after a failed resume.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "orvalis/core/lifecycle_errors.h"
#include "zadazi/noise/cert_chain.h"
#include "zadazi/noise/errors.h"

namespace orvalis::client {

// How long a handshake waits for each frame of the server: a silent server never hangs a connect.
inline constexpr std::chrono::seconds kHandshakeReplyTimeout{20};

enum class HandshakePattern : std::uint8_t { Full, Resume };

struct HandshakeInputs {
  bool always_full_handshake = false;
  bool paired = false;  // the device has its phone number
  std::uint32_t resume_failure_count = 0;
  std::optional<zadazi::noise::VerifiedServerCert> cached_chain;  // present only while stored as valid
  std::uint64_t now_unix_seconds = 0;
};

struct HandshakeChoice {
  HandshakePattern pattern = HandshakePattern::Full;
  std::array<std::uint8_t, 32> server_static{};  // the cached leaf key, for a resume
};

// Resume only while the cached chain is valid now and no resume has failed crypto-fatally since.
[[nodiscard]] HandshakeChoice choose_handshake(const HandshakeInputs& in);

// Whether a failed handshake shows the cached server key to be unusable, so the next connect must do a
// full handshake. Timeouts, transport failures and anything after the fallback began leave it alone.
[[nodiscard]] bool clears_cached_chain(const ClientHandshakeError& e, bool resume_attempted, bool fell_back);

// What to keep after a successful handshake: the verified chain of a full or fallback handshake, and only
// for a paired device (an unpaired one registers and must not resume into the old identity).
[[nodiscard]] std::optional<zadazi::noise::VerifiedServerCert> chain_to_store(
    const std::optional<zadazi::noise::VerifiedServerCert>& verified, bool paired);

}  // namespace orvalis::client
