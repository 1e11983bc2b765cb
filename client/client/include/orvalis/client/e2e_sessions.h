// Making sure the account holds a pairwise Signal session with every device before a message is encrypted
// for them. The ensure operations wait until the current connection's offline backlog was handled, then
// establish what is missing: devices with a cached or stored session are left alone, the others get their
// pre-key bundles fetched in requests of at most 50 and each bundle becomes a session. Overlapping callers
// share the work through the client's in-flight registry: each device is worked on by one caller while the
// others wait for its outcome, and retry (at most three attempts in all) what its owner gave up.
//
// Per-device problems (no bundle, a bundle that does not become a session) are logged and counted, not
// returned. A call fails with a whole batch's failure (the fetch's IqError, PrimaryDeviceRejected when the
// server refuses a primary device with 406, a flush's SignalMaintenanceError) or when other callers keep
// abandoning its devices. A refusal with 406 drops the refused users' cached device lists, so the next send
// asks for them again.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "orvalis/errors/maintenance_errors.h"
#include "orvalis/runtime_impl/session_inflight.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/libsignal/protocol/operations.h"

namespace orvalis::client {

class Client;

inline constexpr std::string_view kSessionsLog = "orvalis::client::sessions";
inline constexpr std::size_t kSessionAttempts = 3;
inline constexpr std::size_t kSessionStoreChecks = 16;
inline constexpr std::size_t kPreKeyFetchBatch = 50;

using SessionsResult = std::expected<void, zadazi::base::DynError>;

// Phone-number addresses with a known LID are moved onto it (same device, agent and integrator 0); every
// other address is used as given. An empty list returns at once, without waiting.
[[nodiscard]] zadazi::runtime::Task<SessionsResult> ensure_e2e_sessions(Client& client,
                                                                        std::span<const zadazi::binary::Jid> devices);
// For addresses the send path already resolved: used unchanged.
[[nodiscard]] zadazi::runtime::Task<SessionsResult> ensure_e2e_sessions_for(
    Client& client, std::span<const zadazi::binary::Jid> devices);
// The establishment itself, without the offline-sync wait; devices in the caller's order, duplicates allowed.
[[nodiscard]] zadazi::runtime::Task<SessionsResult> establish_sessions(Client& client,
                                                                       std::vector<zadazi::binary::Jid> devices);

// Whether the store holds a session row for the device; a store failure is "Failed to check session for ...".
[[nodiscard]] zadazi::runtime::Task<std::expected<bool, zadazi::base::DynError>> has_session(
    Client& client, const zadazi::binary::Jid& device);
// Whether the next message to the device goes out as a pre-key message; the session is left unchanged.
[[nodiscard]] zadazi::runtime::Task<std::expected<bool, zadazi::libsignal::protocol::ContextError>>
pairwise_retry_preflight(Client& client, const zadazi::binary::Jid& device);

// The durable flush of Signal state: the inbound drain's commit when drained entries wait, otherwise the
// Signal cache written to the store.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, SignalMaintenanceError>> flush_signal_state(Client& client);

[[nodiscard]] runtime_impl::SessionInflight& session_inflight(Client& client);
[[nodiscard]] runtime_impl::SessionEstablishmentCounters& session_counters(Client& client);

}  // namespace orvalis::client
