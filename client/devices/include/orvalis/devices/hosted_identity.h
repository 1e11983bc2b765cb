// Hosted accounts keep their identity keys on the service's side: the identity that verified a hosted
// user's device list replaces the one the Signal store held. This module reads the write watermark before
// a request, settles per hosted user what must change (its HostedRecord) and applies one HostedRecord
// inside Signal maintenance: the journal must show no retirement of its users since the watermark, the
// account's own primary is never replaced, and a changed identity rebuilds the user's list from the Signal
// store, drops what the old key vouched for and hands the new key to the identity persistence worker.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvalis/devices/adv_verification.h"
#include "orvalis/devices/device_registry.h"
#include "orvalis/devices/hosted_recovery.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/keys/protocol_address.h"
#include "zadazi/store/change_journal.h"

namespace zadazi::store {
class SignalCache;
class SignalRowStore;
}  // namespace zadazi::store

namespace orvalis::store {
class SignalBackend;
}  // namespace orvalis::store

namespace orvalis::devices {

// The identity key stored for one hosted address (none: no identity held).
struct HostedIdentityRecord {
  zadazi::keys::ProtocolAddress address;
  std::optional<IdentityKey> identity;
};

// What the publication applies for one hosted user whose list verified under a key other than the stored one.
struct HostedRecord {
  std::optional<std::uint64_t> journal_position;  // the write watermark noted before the request
  std::vector<HostedIdentityRecord> records;      // the user's device-0 address first, then its alternate's
  std::optional<DeviceListRecord> current;        // the list known before (or rebuilt), when any
  zadazi::binary::Jid user;
  IdentityKey identity{};  // the key that verified the list
  std::optional<IdentityKey> previous;
  bool purge_sessions = false;  // the user reported no hosted device
};

// A primary identity a device sync replaced: the key held before, the key applied, the user as recorded.
struct IdentityChange {
  IdentityKey previous{};
  IdentityKey applied{};
  zadazi::binary::Jid user;
};

// The identity changes of one owned sync, kept across its runs; each is reacted to once the runs end.
class IdentityChangeSink {
 public:
  void push(IdentityChange change) {
    std::lock_guard lock(mutex_);
    changes_.push_back(std::move(change));
  }
  [[nodiscard]] std::vector<IdentityChange> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(changes_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<IdentityChange> changes_;
};

// The user's other address form as the registry maps it: the phone number of a LID-keyed user, the LID of a
// phone-number-keyed one; none when unmapped.
[[nodiscard]] std::optional<zadazi::binary::Jid> registry_alternate(const RegistryKeys& keys,
                                                                    const zadazi::binary::Jid& user);

// The identity journal's first open write, noted before every device-list request: the identity reads of
// the run are compared against it. Not valid when the journal cannot be trusted (poisoned or exhausted).
using WriteWatermark = zadazi::store::JournalPosition;
[[nodiscard]] WriteWatermark read_write_watermark(zadazi::store::ChangeJournal& journal);
// The watermark's position; none when it is not valid.
[[nodiscard]] std::optional<std::uint64_t> watermark_position(const WriteWatermark& watermark);

// Whether the identity journal still covers `watermark` and records no retirement of `users` (user texts)
// since.
[[nodiscard]] bool identities_unretired(zadazi::store::ChangeJournal& journal, std::optional<std::uint64_t> watermark,
                                        std::span<const std::string_view> users);
// The same for the users of `records` (the user part of each address: the text before the first ':' or '@').
[[nodiscard]] bool hosted_identities_unretired(zadazi::store::ChangeJournal& journal,
                                               std::optional<std::uint64_t> watermark,
                                               std::span<const HostedIdentityRecord> records);

// The Signal side and the maintenance scope a hosted verification runs in.
struct HostedSignal {
  std::shared_ptr<zadazi::store::SignalCache> cache;
  std::shared_ptr<zadazi::store::SignalRowStore> rows;  // the cache's rows over the store
  zadazi::runtime::Runtime* runtime = nullptr;          // runs the identity persistence worker
  // Whether the connection and the processing permits are still those the scope was entered under.
  std::function<bool()> scope_current;
  // Writes the cache's dirty entries; empty: the cache's own flush over `rows`.
  std::function<Task<std::expected<void, zadazi::base::DynError>>()> flush;
  // The account's own users (phone number, LID).
  std::function<std::pair<std::optional<zadazi::binary::Jid>, std::optional<zadazi::binary::Jid>>()> own_addresses;
  SignalAddressSources sources;          // for the rebuild of a user's list
  std::function<std::int64_t()> now_ms;  // the client's time provider
};

// The address texts of the cache's session and identity maps that begin with `name` and ':' or '@', then the
// store's list of addresses of `name`.
[[nodiscard]] SignalAddressSources signal_address_sources(std::shared_ptr<zadazi::store::SignalCache> cache,
                                                          std::shared_ptr<const store::SignalBackend> backend);

// "connection or processing permit changed during Signal maintenance": a scope no longer holds processing.
[[nodiscard]] zadazi::base::DynError scope_moved_error();

// Scope check, flush, scope check.
Task<std::expected<void, zadazi::base::DynError>> commit_signal_scope(const HostedSignal& signal);

// Drops the sessions and identities of these companion devices (device 0 is passed over) in each of the
// user's address forms, uncommitted; `mark` as the identity retirements are journaled.
Task<void> retire_signal_devices(zadazi::store::SignalCache& cache, const RegistryKeys& keys,
                                 std::span<const std::uint16_t> devices, zadazi::store::KeyMark mark);

// Drops the sessions and identities of every companion device of `record` in each of its address forms, then
// commits. Its own retirements do not count against the persistence of the user's new identity.
Task<std::expected<void, zadazi::base::DynError>> clear_companion_devices(const HostedSignal& signal,
                                                                          const RegistryKeys& keys,
                                                                          const DeviceListRecord& record);

// Hands the new identity of every record to the identity persistence worker and waits for its answer.
// Accepted: true; refused: false.
Task<std::expected<bool, zadazi::base::DynError>> persist_hosted_identities(const HostedSignal& signal,
                                                                            const HostedRecord& record);

// The account an ADV recovery proved a new primary identity for: it is settled like a hosted user, with the
// alias the recovery settled as its alternate and the recovery's journal position, and its old sessions go.
struct HostedRecoveryAccount {
  zadazi::binary::Jid account;
  std::optional<zadazi::binary::Jid> alias;
  std::optional<std::uint64_t> journal_position;
};

// What the publication needs to settle hosted users; without it hosted users produce no HostedRecord.
struct HostedPublicationInput {
  PrimaryIdentitySource primary_identity;  // the identity stored for a device-0 address
  std::function<std::pair<std::optional<zadazi::binary::Jid>, std::optional<zadazi::binary::Jid>>()> own_addresses;
  SignalAddressSources sources;
  std::optional<std::uint64_t> write_watermark;
  bool scope_held = false;  // a Signal maintenance scope is held
  std::optional<HostedRecoveryAccount> recovery;
};

// One hosted user (or, `recovering`, the account under recovery) whose list verified under `key`: none to
// apply when every address form already stores the key; `skip` drops the user (Lenient). When a stored key differs,
// `stored` is rebuilt from the Signal store and moved into the record (`stored_dropped`): it no longer decides which
// devices left.
struct HostedSettlement {
  std::optional<HostedRecord> record;
  bool stored_dropped = false;
  bool skip = false;
};
Task<std::expected<HostedSettlement, zadazi::base::DynError>> settle_hosted_identity(
    DeviceRegistry& registry, const HostedPublicationInput& input, const zadazi::binary::Jid& user,
    const IdentityKey& key, std::optional<DeviceListRecord>& stored, DeviceSyncMode mode, std::int64_t now_seconds,
    bool recovering = false);

// Appends `record` unless an earlier record names one of its addresses: the same key drops it (false), a
// different key fails the answer.
[[nodiscard]] std::expected<bool, zadazi::base::DynError> add_hosted_record(std::vector<HostedRecord>& records,
                                                                            HostedRecord record);

// Applies one HostedRecord inside the caller's Signal maintenance scope; an accepted change of a known
// identity is appended to `sink`. The caller holds the ADV lock and the device-topology lease.
Task<std::expected<void, zadazi::base::DynError>> verify_hosted_adv_identity(DeviceRegistry& registry,
                                                                             const HostedSignal& signal,
                                                                             IdentityChangeSink& sink,
                                                                             const HostedRecord& record);

}  // namespace orvalis::devices
