// The client's pre-key work: keeping the server stocked with one-time pre-keys (after a login that finds
// the server without them, and when the server reports its count low), and fetching other devices'
// bundles with every companion vouched for by its account's primary identity, which is learned from the
// server and recorded once per user at a time.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvalis/client/session_establishment.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/libsignal/protocol/address.h"
#include "zadazi/prekeys/prekey_fetch.h"

namespace orvalis::client {

class Client;

using PrimaryKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kPreKeysLog = "orvalis::prekeys";
// Primary-identity look-ups in flight at once inside one pre-key fetch.
inline constexpr std::size_t kPrimaryLookupLimit = 16;

// Registers the "encrypt" notification body and the upload after each login.
void install_prekeys(Client& client);

// The post-login upload (only when the device record says the server lacks the keys), under the pre-key
// lock; failures are logged.
zadazi::runtime::Task<void> upload_pre_keys_after_login(std::shared_ptr<Client> client);
// The server reported its count low: a forced upload with retries, under the pre-key lock.
zadazi::runtime::Task<void> upload_pre_keys_on_low_count(std::shared_ptr<Client> client);

// The primary identity this client trusts for a device's user is `primary_identity_key`
// (session_establishment.h).
// The server's answer: a fetch of the primary alone whose signed pre-key verifies under its identity.
zadazi::runtime::Task<std::expected<PrimaryKey, zadazi::base::DynError>> fetch_primary_identity(
    Client& client, const zadazi::binary::Jid& primary, std::optional<zadazi::prekeys::PreKeyFetchReason> reason);
// A missing primary identity learned from the server and recorded, once per (connection, user) at a time.
zadazi::runtime::Task<std::expected<PrimaryKey, zadazi::base::DynError>> bootstrap_primary_identity(
    Client& client, const zadazi::binary::Jid& companion);
// The primary identity trusted for each requested companion (device not 0), with at most `limit` look-ups in
// flight, refilled as they finish; companions without one are absent. The first failing look-up ends it.
zadazi::runtime::Task<std::expected<zadazi::prekeys::JidMap, zadazi::base::DynError>> known_primary_keys(
    zadazi::runtime::Runtime& runtime, std::span<const zadazi::binary::Jid> devices, PrimaryIdentityLookup lookup,
    std::size_t limit = kPrimaryLookupLimit);
// The lock a bootstrap takes first for a primary's address (its own, not the decryption lock).
[[nodiscard]] std::shared_ptr<zadazi::runtime::AsyncMutex> primary_bootstrap_lock(Client& client,
                                                                                  const zadazi::binary::Jid& primary);
// The identity-publication log's watermark: before the oldest identity publication still being written, or
// none while the log has no value.
[[nodiscard]] std::optional<std::uint64_t> identity_publication_watermark(Client& client);
// Bundles of the devices, companions checked against their primary's identity.
zadazi::runtime::Task<std::expected<zadazi::prekeys::PreKeyFetchResponse, zadazi::base::DynError>> fetch_prekeys(
    Client& client, std::vector<zadazi::binary::Jid> devices,
    std::optional<zadazi::prekeys::PreKeyFetchReason> reason = std::nullopt);

// An incoming pre-key message from a companion: accepted when the identity it carries is the stored one,
// else only with a device identity its account vouches for.
zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> verify_companion_message_adv(
    Client& client, const zadazi::binary::Jid& sender, const PrimaryKey& message_identity,
    std::optional<std::span<const std::uint8_t>> device_identity, bool stored_only);
// As above, with the Signal address the message came under (it may be the other address form of the
// sender's device).
zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> verify_companion_message_adv(
    Client& client, const zadazi::libsignal::core::ProtocolAddress& sender_address, const zadazi::binary::Jid& sender,
    const PrimaryKey& message_identity, std::optional<std::span<const std::uint8_t>> device_identity, bool stored_only);

// One encrypted payload of an incoming message; exempt payloads are not checked.
struct CompanionPayload {
  std::span<const std::uint8_t> ciphertext;
  bool exempt = false;
};
// Every payload that parses as a pre-key message checked as above, in order; the first failure ends it. A
// primary device's messages pass at once.
zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> verify_companion_prekey_messages(
    Client& client, const zadazi::libsignal::core::ProtocolAddress& sender_address, const zadazi::binary::Jid& sender,
    std::vector<CompanionPayload> payloads, std::optional<std::span<const std::uint8_t>> device_identity,
    bool stored_only);

}  // namespace orvalis::client
