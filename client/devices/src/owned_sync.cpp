// The device syncs the client owns: each answer is applied in a task of its own that a cancelled caller
// does not stop, and the dispatch that settles the expected identities and picks the ADV or the ordinary
// sync for an answer.
#include <algorithm>

#include "orvalis/core/device_registry_errors.h"
#include "orvalis/devices/adv_lock.h"
#include "orvalis/devices/device_changes.h"
#include "orvalis/devices/device_sync.h"
#include "platform/log/log.h"
#include "zadazi/runtime/cancel_token.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::iq::DeviceListResponse;

namespace {

constexpr std::string_view kLog = "orvalis::usync";
constexpr int kOwnedRuns = 3;

DynError inside_inbound_hook() {
  return make_error("Signal maintenance cannot run inside an inbound durability hook; retry from a control task");
}

DynError no_owner() { return make_error("client ownership unavailable during device sync"); }

// The user is the task's own: the change it came from is gone by the time a detached task runs.
Task<void> reissue_tc_tokens_task(SignalSide& signal, Jid user) { co_await signal.reissue_tc_tokens(user); }

bool any_hosted(const DeviceListResponse& response) {
  for (const auto& u : response.users)
    for (const auto& d : u.devices)
      if (d.is_hosted) return true;
  return false;
}

// The body's outcome is handed over; a failure nobody waits for any more is logged.
void answer(zadazi::runtime::OneshotSender<DeviceSyncOutcome>& reply, DeviceSyncOutcome outcome,
            std::string_view what) {
  std::string failure = outcome ? std::string() : outcome.error().alternate();
  const bool failed = !outcome;
  if (auto sent = reply.send(std::move(outcome)); !sent && failed)
    platform::log::warn(kLog, "{} failed after caller cancellation: {}", what, failure);
}

}  // namespace

struct DeviceSync::OwnedAdvRequest {
  DeviceListResponse response;
  DeviceSyncMode mode = DeviceSyncMode::Strict;
  std::optional<std::uint64_t> topology_version;
  WriteWatermark watermark;
  std::vector<ExpectedIdentity> expected;
  std::optional<std::vector<Jid>> users_to_return;
  std::optional<AdvRecoveryContext> recovery;
};

Task<void> DeviceSync::spawn_or_await(bool owned, Task<void> task) {
  const bool spawned = owned ? signal_.spawn_owned(task) : signal_.spawn_detached(task);
  if (!spawned) co_await std::move(task);
}

Task<DeviceSyncOutcome> DeviceSync::run_owned_adv_device_sync(DeviceListResponse response, DeviceSyncMode mode,
                                                              std::optional<std::uint64_t> topology_version,
                                                              WriteWatermark watermark,
                                                              std::vector<ExpectedIdentity> expected,
                                                              std::optional<std::vector<Jid>> users_to_return,
                                                              std::optional<AdvRecoveryContext> recovery) {
  if (signal_.inside_inbound_hook()) co_return std::unexpected(inside_inbound_hook());
  auto [reply, answered] = zadazi::runtime::make_oneshot<DeviceSyncOutcome>();
  OwnedAdvRequest request{
      std::move(response), mode, topology_version, watermark, std::move(expected), std::move(users_to_return),
      std::move(recovery)};
  auto self = weak_from_this().lock();
  if (!self) co_return std::unexpected(no_owner());
  Task<void> task = owned_adv_device_sync_task(std::move(self), std::move(request), std::move(reply));
  co_await spawn_or_await(true, std::move(task));
  auto outcome = co_await answered.receive();
  if (!outcome) co_return std::unexpected(make_error("owned ADV device sync worker stopped"));
  co_return std::move(*outcome);
}

Task<void> DeviceSync::owned_adv_device_sync_task(std::shared_ptr<DeviceSync> self, OwnedAdvRequest request,
                                                  zadazi::runtime::OneshotSender<DeviceSyncOutcome> reply) {
  IdentityChangeSink sink;
  DeviceSyncOutcome outcome;
  std::optional<std::span<const Jid>> users;
  if (request.users_to_return) users = std::span<const Jid>(*request.users_to_return);
  for (int run = 1;; ++run) {
    DeviceSyncRun body;
    body.response = &request.response;
    body.mode = request.mode;
    body.topology_version = request.topology_version;
    body.watermark = request.watermark;
    body.expected = request.expected;
    body.recovery = request.recovery ? &*request.recovery : nullptr;
    body.sink = &sink;
    body.users_to_return = users;
    outcome = co_await self->run_device_sync(std::move(body));
    const bool busy = !outcome && outcome.error().downcast_ref<client::DeviceListOwnershipBusy>() != nullptr;
    if (!busy || run == kOwnedRuns) break;
    // Wait for the holder outside of any run, then let the next waiter have it at once.
    auto held = co_await self->device_ownership_.lock();
    held.unlock();
  }
  // Changes applied by a run that later failed are still reacted to.
  co_await self->react_to_identity_changes(sink.take());
  answer(reply, std::move(outcome), "Owned ADV device sync");
}

Task<void> DeviceSync::react_to_identity_changes(std::vector<IdentityChange> changes) {
  for (const auto& change : changes) {
    if (signal_.wants_identity_events())
      signal_.publish_identity_change(
          DeviceIdentityChangeEvent{Jid(change.user.user.view(), change.user.server), change.previous, change.applied});
    if (!takes_tc_token(change.user)) continue;
    if (!signal_.owner_alive()) continue;
    co_await spawn_or_await(false, reissue_tc_tokens_task(signal_, change.user));
  }
}

Task<std::expected<std::vector<ExpectedIdentity>, DynError>> DeviceSync::settle_expected_identities(
    const DeviceListResponse& response, DeviceSyncMode mode) {
  std::vector<ExpectedIdentity> expected;
  for (const auto& entry : response.users) {
    if (!entry.signed_key_index) continue;
    if (std::any_of(entry.devices.begin(), entry.devices.end(), [](const auto& d) { return d.is_hosted; })) continue;
    std::expected<std::optional<IdentityKey>, DynError> read = std::optional<IdentityKey>{};
    {
      const Jid alias = entry.user;
      auto guard = co_await acquire_adv_lock(*registry_, signal_.session_locks(), std::span<const Jid>(&alias, 1));
      if (!guard) co_return std::unexpected(std::move(guard.error()));
      read = co_await primary_identity_with_alias(*registry_, signal_.primary_identity_source(), entry.user);
    }
    std::expected<std::optional<IdentityKey>, DynError> key = std::move(read);
    // No identity yet: learned from the server, without the ADV lock.
    if (key && !*key) {
      auto learned = co_await signal_.bootstrap_primary_identity(entry.user);
      if (learned) {
        key = std::move(*learned);
      } else {
        key = std::unexpected(std::move(learned.error()));
      }
    }
    if (!key) {
      if (mode != DeviceSyncMode::Lenient || key.error().downcast_ref<client::AdvConflict>() == nullptr)
        co_return std::unexpected(std::move(key.error()));
      expected.push_back({entry.user, true, std::nullopt});
      continue;
    }
    // Nothing to expect yet: the run verifies under whatever is stored then.
    if (!*key) continue;
    expected.push_back({entry.user, false, **key});
  }
  co_return expected;
}

Task<DeviceSyncOutcome> DeviceSync::sync_owned_devices(WriteWatermark watermark,
                                                       std::optional<std::uint64_t> topology_version,
                                                       const DeviceListResponse& response,
                                                       std::optional<std::span<const Jid>> users_to_return,
                                                       DeviceSyncMode mode) {
  auto expected = co_await settle_expected_identities(response, mode);
  if (!expected) co_return std::unexpected(std::move(expected.error()));
  if (!signal_.owner_alive()) co_return std::unexpected(no_owner());
  std::optional<std::vector<Jid>> users;
  if (users_to_return) users.emplace(users_to_return->begin(), users_to_return->end());
  const bool in_hook = signal_.inside_inbound_hook();
  if (any_hosted(response)) {
    if (in_hook) co_return std::unexpected(inside_inbound_hook());
    co_return co_await run_owned_adv_device_sync(response, mode, topology_version, watermark, std::move(*expected),
                                                 std::move(users), std::nullopt);
  }
  OrdinaryDeviceSyncRequest request;
  request.response = response;
  request.mode = mode;
  request.topology_version = topology_version;
  request.expected = std::move(*expected);
  request.started = std::make_shared<std::atomic<bool>>(false);
  request.users_to_return = std::move(users);
  // Answered only if the run turns out to need Signal maintenance.
  if (in_hook) request.pending_error = inside_inbound_hook();
  request.watermark = watermark;
  co_return co_await run_owned_ordinary_device_sync(std::move(request));
}

namespace {

// Ends when the caller has gone before the body took the topology lease; once it has, never.
Task<void> caller_abandons(const zadazi::runtime::OneshotSender<DeviceSyncOutcome>& reply,
                           std::shared_ptr<std::atomic<bool>> started) {
  co_await reply.closed();
  if (!started->load()) co_return;
  const zadazi::runtime::CancelToken never;
  co_await never.cancelled();
}

// Runs the body unless the caller leaves before it took the topology lease: the body is then dropped at
// whatever it waits for. Answers the outcome of a body that ran to its end.
Task<void> owned_ordinary_device_sync_task(std::shared_ptr<DeviceSync> self, OrdinaryDeviceSyncRequest request,
                                           zadazi::runtime::OneshotSender<DeviceSyncOutcome> reply) {
  std::shared_ptr<std::atomic<bool>> started = request.started;
  if (reply.is_closed()) co_return;
  // The body also looks itself, between taking the lease and marking itself started.
  request.abandoned = [&reply, started] { return reply.is_closed() && !started->load(); };
  std::optional<DeviceSyncOutcome> outcome;
  co_await zadazi::runtime_internal::race(
      zadazi::runtime_internal::store_result(self->run_ordinary_device_sync(std::move(request)), outcome),
      caller_abandons(reply, started));
  // A body given up before it held the lease ends without a word.
  if (!outcome || (!started->load() && reply.is_closed())) co_return;
  answer(reply, std::move(*outcome), "Owned ordinary device sync");
}

}  // namespace

Task<DeviceSyncOutcome> DeviceSync::run_owned_ordinary_device_sync(OrdinaryDeviceSyncRequest request) {
  auto [reply, answered] = zadazi::runtime::make_oneshot<DeviceSyncOutcome>();
  if (!request.started) request.started = std::make_shared<std::atomic<bool>>(false);
  auto self = weak_from_this().lock();
  if (!self) co_return std::unexpected(no_owner());
  Task<void> task = owned_ordinary_device_sync_task(std::move(self), std::move(request), std::move(reply));
  co_await spawn_or_await(true, std::move(task));
  auto outcome = co_await answered.receive();
  if (!outcome) co_return std::unexpected(make_error("owned ordinary device sync worker stopped"));
  co_return std::move(*outcome);
}

}  // namespace orvalis::devices
