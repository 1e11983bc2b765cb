#include "zadazi/send/fanout_encrypt.h"

#include <fmt/format.h>
#include <platform/log/log.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "internal/wire_bits.h"
#include "zadazi/base/try.h"
#include "zadazi/crypto/random.h"
#include "zadazi/libsignal/protocol/operations.h"
#include "zadazi/runtime/oneshot.h"

namespace zadazi::send {

namespace {

namespace lp = libsignal::protocol;
using base::DynError;
using binary::Jid;
using runtime::Task;

constexpr std::string_view kEncryptLog = "zadazi::send::encrypt";
constexpr std::uint16_t kNoCounter = 0xFFFF;

using send_internal::contains_jid;

struct SetupItem {
  Jid device;
  std::optional<Jid> session_jid;
  bool server_flagged = false;
};

struct SetupOutcome {
  enum class Kind : std::uint8_t { Failed, Established, IdentityChanged } kind = Kind::Established;
  Jid jid;  // the failed device, or the session address's Jid of an identity change
  std::optional<DynError> error;
  std::uint16_t counter = kNoCounter;
  std::uint16_t code = 0;
  lp::IdentityChange change;
};

using SharedBundles = std::shared_ptr<const PreKeyBundleMap>;

Task<SetupOutcome> establish_one(const SetupItem& item, const PreKeyBundleMap& bundles, SendStores& stores,
                                 crypto::RandomSource& random) {
  const Jid& session_jid = item.session_jid ? *item.session_jid : item.device;
  const SessionAddress address = session_address_of(session_jid);
  SetupOutcome out;
  const auto found = bundles.find(item.device);
  if (found == bundles.end()) {
    platform::log::debug(kEncryptLog,
                         "No pre-key bundle returned for device {}. This device will be skipped for encryption.",
                         address.text());
    out.kind = SetupOutcome::Kind::Failed;
    out.jid = item.device;
    out.counter = item.server_flagged ? kNoCounter : static_cast<std::uint16_t>(SendCounterKind::MissingBundle);
    co_return out;
  }
  auto change = co_await lp::process_prekey_bundle(address, stores.sessions(), stores.identities(),
                                                   keys::engine_bundle(found->second), random, false);
  if (!change) {
    out.kind = SetupOutcome::Kind::Failed;
    out.jid = item.device;
    out.counter = static_cast<std::uint16_t>(SendCounterKind::BundleProcessFailed);
    out.error = base::add_context(fmt::format("failed to process pre-key bundle for {}", address.text()),
                                  std::move(change.error()));
    co_return out;
  }
  if (change->kind == 0) co_return out;
  out.kind = SetupOutcome::Kind::IdentityChanged;
  out.jid = session_jid;
  out.change = *change;
  co_return out;
}

Task<void> establish_sessions_chunk(runtime::OneshotSender<std::vector<SetupOutcome>> reply,
                                    std::vector<SetupItem> items, SharedBundles bundles,
                                    std::unique_ptr<SendStores> stores, HeldLock guard) {
  // One generator for the run, seeded from the thread's: every base key of the run comes from it.
  crypto::ChaChaBlockRng random = crypto::ChaChaBlockRng::from_thread_rng();
  std::vector<SetupOutcome> outcomes;
  outcomes.reserve(items.size());
  for (const SetupItem& item : items) outcomes.push_back(co_await establish_one(item, *bundles, *stores, random));
  stores.reset();
  bundles.reset();
  guard.reset();
  (void)reply.send(std::move(outcomes));  // a parent that no longer waits drops the list
}

struct EncryptItem {
  SessionAddress address;
  Jid device;
};
using ChunkOutcomes = std::vector<std::expected<DeviceCiphertext, DynError>>;

Task<void> encrypt_chunk(runtime::OneshotSender<ChunkOutcomes> reply, std::vector<EncryptItem> items,
                         std::shared_ptr<const std::vector<std::uint8_t>> plaintext, std::unique_ptr<SendStores> stores,
                         HeldLock guard) {
  ChunkOutcomes outcomes;
  outcomes.reserve(items.size());
  for (EncryptItem& item : items)
    outcomes.push_back(co_await pairwise_encrypt(std::move(item.device), item.address, *plaintext, *stores));
  plaintext.reset();
  stores.reset();
  guard.reset();
  (void)reply.send(std::move(outcomes));
}

void collect_device_ciphertext(ChunkEncryptionResult& result, std::expected<DeviceCiphertext, DynError> outcome,
                               const Jid& device, std::span<const Jid> failed) {
  if (outcome) {
    result.any_pkmsg = result.any_pkmsg || outcome->pkmsg;
    result.ciphertexts.push_back(std::move(*outcome));
    return;
  }
  platform::log::warn(kEncryptLog, "Failed to encrypt for device: {}. Skipping.", outcome.error().alternate());
  if (failed.empty() || !contains_jid(failed, device)) ++result.unexpected_failures;
  if (!result.first_error) result.first_error.emplace(std::move(outcome.error()));
}

SessionAddress encrypt_address(const FanoutSessionPlan& plan, std::span<const Jid> devices, std::size_t i) {
  if (i < plan.session_addresses.size()) return plan.session_addresses[i];
  if (i < plan.session_overrides.size() && plan.session_overrides[i])
    return session_address_of(*plan.session_overrides[i]);
  return session_address_of(devices[i]);
}

}  // namespace

std::string PrekeyFetchError::message() const {
  return fmt::format("prekey fetch failed with code {}: {}", code, text);
}

SessionAddress session_address_of(const Jid& device) {
  SessionAddress address(0u);
  address.assign_jid(device);
  return address;
}

Task<std::expected<DeviceCiphertext, DynError>> pairwise_encrypt(Jid device, const SessionAddress& address,
                                                                 std::span<const std::uint8_t> plaintext,
                                                                 SendStores& stores) {
  auto encrypted = co_await lp::message_encrypt(address, plaintext, stores.sessions(), stores.identities(),
                                                stores.crypto_provider());
  if (!encrypted)
    co_return std::unexpected(
        base::add_context(fmt::format("failed to encrypt for {}", address.text()), std::move(encrypted.error())));
  const bool pkmsg = encrypted->kind == lp::MessageKind::PreKey;
  co_return DeviceCiphertext{std::move(encrypted->bytes), std::move(device), pkmsg ? "pkmsg" : "msg", pkmsg};
}

Task<std::expected<bool, DynError>> session_exists(lp::SessionStore& sessions, const SessionAddress& address,
                                                   ClientContext& context, std::uint64_t n) {
  if (const auto known = sessions.contains_session(address)) co_return *known;
  auto loaded = co_await sessions.load_session_shared(address);
  if (!loaded) {
    context.record_counter(SendCounterKind::SessionCheckFailed, 0, n);
    co_return std::unexpected(DynError(std::move(loaded.error())));
  }
  co_return *loaded != nullptr;
}

std::uint64_t device_fingerprint(std::span<const Jid> devices) noexcept {
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const Jid& d : devices) {
    for (const char c : d.user.view()) h = (h ^ static_cast<std::uint8_t>(c)) * kPrime;
    h = (h ^ static_cast<std::uint8_t>(d.server)) * kPrime;
    h = (h ^ d.device) * kPrime;
  }
  return h;
}

void set_session_override(std::vector<std::optional<Jid>>& overrides, std::size_t n, std::size_t index, Jid jid) {
  if (overrides.empty()) overrides.resize(n);
  overrides[index] = std::move(jid);
}

std::pair<std::size_t, std::size_t> chunk_bounds(std::size_t n, std::size_t c, std::size_t j) noexcept {
  return {j * n / c, (j + 1) * n / c};
}

Task<std::expected<FanoutSessionPlan, DynError>> establish_fanout_sessions(
    ClientContext& context, runtime::Runtime& runtime, SendStores& stores, std::span<const Jid> devices,
    std::optional<std::span<const Jid>> alternates, HeldLock device_session_guard) {
  const std::size_t n = devices.size();
  FanoutSessionPlan plan;
  plan.device_session_guard = std::move(device_session_guard);
  plan.device_count = n;
  plan.device_fingerprint = device_fingerprint(devices);

  // 1. The address each device's session may live under besides its own: its LID form.
  std::vector<std::optional<Jid>> entries(n);
  if (alternates && alternates->size() == n) {
    for (std::size_t i = 0; i < n; ++i)
      if (!binary::JidEqual{}((*alternates)[i], devices[i])) entries[i] = (*alternates)[i];
  } else {
    // Devices of one user come together: their user is looked up once.
    std::string_view last_user;
    std::optional<std::string> last_lid;
    bool looked_up = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (devices[i].server != binary::JidServer::Pn) continue;
      const std::string_view user = devices[i].user.view();
      if (!looked_up || user != last_user) {
        last_lid = co_await context.lookup_lid_for_pn(std::string(user));
        last_user = user;
        looked_up = true;
      }
      if (last_lid) entries[i] = Jid(*last_lid, binary::JidServer::Lid, 0, devices[i].device, 0);
    }
  }
  // 2, 3. Every candidate loaded in one batch.
  std::vector<SessionAddress> table;
  table.reserve(2 * n);
  for (const Jid& d : devices) table.push_back(session_address_of(d));
  std::vector<std::size_t> entry_index(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!entries[i]) continue;
    entry_index[i] = table.size();
    table.push_back(session_address_of(*entries[i]));
  }
  if (auto prefetched = co_await stores.sessions().prefetch_sessions(table); !prefetched)
    platform::log::debug(kEncryptLog, "session prefetch failed, falling back to per-device loads: {}",
                         prefetched.error().message());

  // 4. The LID session first, then the device's own.
  std::vector<std::size_t> need;
  plan.session_addresses.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (entries[i]) {
      auto known = stores.sessions().contains_session(table[entry_index[i]]);
      if (!known) {
        CO_TRY_ASSIGN(loaded, co_await session_exists(stores.sessions(), table[entry_index[i]], context, n));
        known = loaded;
      }
      const bool lid_session = *known;
      if (lid_session) {
        platform::log::debug(kEncryptLog, "Using LID session {} for PN {} (LID-first lookup)",
                             binary::RedactedJid(*entries[i]).to_string(), binary::RedactedJid(devices[i]).to_string());
        set_session_override(plan.session_overrides, n, i, *entries[i]);
        plan.session_addresses.push_back(table[entry_index[i]]);
        continue;
      }
    }
    // The cached answer without a suspension; the load only when the cache cannot tell.
    auto own_known = stores.sessions().contains_session(table[i]);
    if (!own_known) {
      CO_TRY_ASSIGN(loaded, co_await session_exists(stores.sessions(), table[i], context, n));
      own_known = loaded;
    }
    const bool own_session = *own_known;
    if (own_session) {
      plan.session_addresses.push_back(table[i]);
      continue;
    }
    if (entries[i]) {
      platform::log::debug(kEncryptLog, "Will create LID session {} for PN {} (no existing session)",
                           binary::RedactedJid(*entries[i]).to_string(), binary::RedactedJid(devices[i]).to_string());
      plan.session_addresses.push_back(table[entry_index[i]]);
      set_session_override(plan.session_overrides, n, i, *entries[i]);
    } else {
      plan.session_addresses.push_back(table[i]);
    }
    need.push_back(i);
  }
  if (need.empty()) co_return plan;

  // 5, 6. One fetch for every device without a session, in its own form.
  const std::size_t k = need.size();
  platform::log::debug(kEncryptLog, "Fetching prekeys for {} devices without sessions", k);
  std::vector<Jid> request;
  request.reserve(k);
  for (const std::size_t i : need) request.push_back(devices[i]);
  auto bundles = std::make_shared<PreKeyBundleMap>();
  bool whole_406 = false;
  std::vector<Jid> named;  // devices the reply named with any error code
  auto fetched = co_await context.fetch_prekeys_detailed(request);
  if (!fetched) {
    const auto* iq = fetched.error().downcast_ref<PrekeyFetchError>();
    if (iq == nullptr || iq->code != 406) {
      context.record_counter(SendCounterKind::PrekeyFetchFailed, 0, k);
      co_return std::unexpected(std::move(fetched.error()));
    }
    platform::log::debug(kEncryptLog, "Prekey fetch returned 406 for {} device(s); skipping them this round", k);
    whole_406 = true;
    plan.prekeys_rejected = true;
    context.record_counter(SendCounterKind::PrekeyFetchRejected, 0, k);
    plan.first_error.emplace(std::move(fetched.error()));
  } else {
    for (const auto& [device, code] : fetched->rejected) {
      context.record_counter(SendCounterKind::PrekeyDeviceError, code, 1);
      named.push_back(device);
      if (code == 406) plan.rejected_devices.push_back(device);
    }
    if (!plan.rejected_devices.empty()) {
      platform::log::debug(kEncryptLog, "prekey fetch rejected {} of {} device(s) by name",
                           plan.rejected_devices.size(), k);
      plan.prekeys_rejected = true;
    }
    *bundles = std::move(fetched->bundles);
  }
  // 7. Bundles the client must not use are dropped.
  for (const Jid& device : request) {
    const auto found = bundles->find(device);
    if (found == bundles->end()) continue;
    if (auto authentic = co_await context.check_prekey_bundle_authenticity(device, found->second); !authentic) {
      platform::log::warn(kEncryptLog, "Discarding stale prekey bundle for {}: {}",
                          binary::RedactedJid(device).to_string(), authentic.error().message());
      bundles->erase(device);
    }
  }

  // 8-10. At most 16 contiguous chunks, each a task handling its devices one after another.
  const SharedBundles shared = std::move(bundles);
  const std::size_t c = std::min(k, kMaxFanoutChunks);
  struct Pending {
    runtime::TaskHandle handle;
    runtime::OneshotReceiver<std::vector<SetupOutcome>> receiver;
    std::size_t size = 0;
  };
  std::vector<Pending> pending;
  pending.reserve(c);
  for (std::size_t j = 0; j < c; ++j) {
    const auto [begin, end] = chunk_bounds(k, c, j);
    std::vector<SetupItem> items;
    items.reserve(end - begin);
    for (std::size_t p = begin; p < end; ++p) {
      const std::size_t i = need[p];
      SetupItem item{devices[i], std::nullopt, whole_406 || contains_jid(named, devices[i])};
      if (!plan.session_overrides.empty() && plan.session_overrides[i]) item.session_jid = plan.session_overrides[i];
      items.push_back(std::move(item));
    }
    auto [sender, receiver] = runtime::make_oneshot<std::vector<SetupOutcome>>();
    auto handle = runtime.spawn(establish_sessions_chunk(std::move(sender), std::move(items), shared,
                                                         stores.clone_box(), plan.device_session_guard));
    pending.push_back(Pending{std::move(handle), std::move(receiver), end - begin});
  }

  // 11. The outcomes, chunk by chunk.
  for (Pending& wait : pending) {
    auto outcomes = co_await wait.receiver.receive();
    wait.handle.detach();
    if (!outcomes) {
      platform::log::warn(kEncryptLog, "Session-establishment task did not deliver a result; skipping {} device(s).",
                          wait.size);
      if (!plan.first_error) plan.first_error.emplace(SpawnCanceled{});
      continue;
    }
    for (SetupOutcome& outcome : *outcomes) {
      switch (outcome.kind) {
        case SetupOutcome::Kind::Failed:
          if (outcome.counter != kNoCounter) context.record_send_stat(outcome.counter, outcome.code, 1);
          plan.failed_devices.push_back(outcome.jid);
          if (outcome.error) {
            platform::log::warn(kEncryptLog, "Group session setup failed for a device, skipping it: {}",
                                outcome.error->alternate());
            if (!plan.first_error) plan.first_error.emplace(std::move(*outcome.error));
          }
          break;
        case SetupOutcome::Kind::Established:
          break;
        case SetupOutcome::Kind::IdentityChanged:
          context.spawn_identity_change_with_details(outcome.jid, outcome.change);
          break;
      }
    }
  }
  co_return plan;
}

Task<ChunkEncryptionResult> encrypt_devices_in_chunks(FanoutSessionPlan plan, runtime::Runtime& runtime,
                                                      SendStores& stores, std::span<const Jid> devices,
                                                      std::span<const std::uint8_t> plaintext) {
  const std::size_t n = devices.size();
  ChunkEncryptionResult result;
  result.ciphertexts.reserve(n);
  result.first_error = std::move(plan.first_error);
  result.rejected_devices = std::move(plan.rejected_devices);
  result.prekeys_rejected = plan.prekeys_rejected;
  const std::span<const Jid> failed = plan.failed_devices;

  if (n <= kInlineEncryptLimit) {
    for (std::size_t i = 0; i < n; ++i) {
      auto outcome = co_await pairwise_encrypt(devices[i], encrypt_address(plan, devices, i), plaintext, stores);
      collect_device_ciphertext(result, std::move(outcome), devices[i], failed);
    }
    co_return result;
  }

  const auto shared = std::make_shared<const std::vector<std::uint8_t>>(plaintext.begin(), plaintext.end());
  const std::size_t c = std::min(n, kMaxFanoutChunks);
  struct Pending {
    runtime::TaskHandle handle;
    runtime::OneshotReceiver<ChunkOutcomes> receiver;
    std::size_t begin = 0;
    std::size_t not_failed = 0;
  };
  std::vector<Pending> pending;
  pending.reserve(c);
  for (std::size_t j = 0; j < c; ++j) {
    const auto [begin, end] = chunk_bounds(n, c, j);
    std::vector<EncryptItem> items;
    items.reserve(end - begin);
    std::size_t not_failed = 0;
    for (std::size_t i = begin; i < end; ++i) {
      items.push_back(EncryptItem{encrypt_address(plan, devices, i), devices[i]});
      if (failed.empty() || !contains_jid(failed, devices[i])) ++not_failed;
    }
    auto [sender, receiver] = runtime::make_oneshot<ChunkOutcomes>();
    auto handle = runtime.spawn(
        encrypt_chunk(std::move(sender), std::move(items), shared, stores.clone_box(), plan.device_session_guard));
    pending.push_back(Pending{std::move(handle), std::move(receiver), begin, not_failed});
  }
  for (Pending& wait : pending) {
    auto outcomes = co_await wait.receiver.receive();
    wait.handle.detach();
    if (!outcomes) {
      platform::log::warn(kEncryptLog,
                          "Encrypt chunk did not deliver a result; {} further device(s) skipped this send.",
                          wait.not_failed);
      result.unexpected_failures += wait.not_failed;
      if (!result.first_error) result.first_error.emplace(SpawnCanceled{});
      continue;
    }
    for (std::size_t i = 0; i < outcomes->size(); ++i)
      collect_device_ciphertext(result, std::move((*outcomes)[i]), devices[wait.begin + i], failed);
  }
  co_return result;
}

}  // namespace zadazi::send
