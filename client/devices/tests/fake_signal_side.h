// The Signal side as the device tests drive it: identities from a book, Signal maintenance counted and
// refusable, every call recorded. A test changes a field; the steps only some tests script are callables that
// are empty by default (then: no server to ask, no hosted identity kept, nothing learned, tasks awaited in
// place).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvalis/devices/signal_side.h"
#include "signing_phone.h"

namespace orvalis::devices::testing {

class FakeSignalSide final : public SignalSide {
 public:
  using VoidTask = zadazi::runtime::Task<void>;
  using KeyTask = zadazi::runtime::Task<std::expected<IdentityKey, zadazi::base::DynError>>;

  // What the side holds.
  const IdentityBook* book = nullptr;  // none: no identity is held
  std::int64_t now = 1700000000;
  OwnAddresses own;
  bool in_hook = false;
  bool alive = true;
  bool listening = true;
  bool refuse_maintenance = false;
  std::shared_ptr<zadazi::store::ChangeJournal> journal;
  // A scope is entered in the current generation; a test moves `current` to make it stale.
  ScopeGeneration entered;
  ScopeGeneration current;
  std::optional<HostedSignal> hosted;  // what a scope commits through; none: nothing
  SignalAddressSources sources;

  // Steps a test scripts.
  std::function<KeyTask(const zadazi::binary::Jid&)> fetch;  // empty: the server cannot be asked
  std::function<KeyTask(const zadazi::binary::Jid&)> bootstrap;
  std::function<HostedIdentityPlan(std::vector<HostedRecord>)> plan;  // empty: no hosted identity is kept
  std::function<void(VoidTask)> detached;
  std::function<void(VoidTask)> owned;
  std::function<VoidTask()> before_maintenance;
  std::function<VoidTask()> after_maintenance;
  std::function<VoidTask()> while_locking;

  // What the side saw.
  int maintenance_entries = 0;
  bool inside_maintenance = false;
  std::vector<std::pair<std::string, std::vector<std::uint16_t>>> retired;
  std::vector<bool> retired_inside_maintenance;
  std::vector<std::vector<zadazi::binary::Jid>> locked;
  std::vector<zadazi::binary::Jid> bootstrapped;
  std::vector<std::pair<std::string, std::uint16_t>> forgotten;
  std::vector<std::string> logged_flushes;
  std::vector<std::string> migrated;
  std::vector<DeviceIdentityChangeEvent> events;
  std::vector<zadazi::binary::Jid> reissued;

  zadazi::runtime::Task<std::expected<std::optional<IdentityKey>, zadazi::base::DynError>> primary_identity(
      const zadazi::binary::Jid& user) override {
    if (book == nullptr) co_return std::optional<IdentityKey>{};
    co_return co_await book->source()(user);
  }
  bool fetches_primary_identities() override { return static_cast<bool>(fetch); }
  KeyTask fetch_primary_identity(const zadazi::binary::Jid& user) override { return fetch(user); }
  zadazi::runtime::Task<std::expected<std::optional<IdentityKey>, zadazi::base::DynError>> bootstrap_primary_identity(
      const zadazi::binary::Jid& user) override {
    if (!bootstrap) co_return std::optional<IdentityKey>{};
    bootstrapped.push_back(user);
    auto learned = co_await bootstrap(user);
    if (!learned) co_return std::unexpected(std::move(learned.error()));
    co_return std::optional<IdentityKey>(*learned);
  }
  std::shared_ptr<zadazi::store::ChangeJournal> identity_journal() override { return journal; }
  OwnAddresses own_addresses() override { return own; }
  std::int64_t now_seconds() override { return now; }

  bool inside_inbound_hook() override { return in_hook; }
  zadazi::runtime::Task<std::expected<SignalMaintenanceScope, zadazi::base::DynError>> enter_signal_maintenance()
      override {
    if (before_maintenance) co_await before_maintenance();
    ++maintenance_entries;
    if (refuse_maintenance)
      co_return std::unexpected(zadazi::base::make_error("connection changed while entering Signal maintenance"));
    inside_maintenance = true;
    SignalMaintenanceScope scope(this, [this](void*) { inside_maintenance = false; });
    entered = current;
    if (after_maintenance) co_await after_maintenance();
    co_return scope;
  }
  ScopeGeneration scope_generation(const SignalMaintenanceScope&) override { return entered; }
  ScopeGeneration current_generation() override { return current; }
  zadazi::runtime::Task<SessionLockHandle> lock_sessions(std::vector<zadazi::binary::Jid> sorted_keys) override {
    locked.push_back(std::move(sorted_keys));
    if (while_locking) co_await while_locking();
    co_return nullptr;
  }

  VoidTask retire_device_sessions(const RegistryKeys& user, std::vector<std::uint16_t> devices) override {
    retired.emplace_back(user.primary, std::move(devices));
    retired_inside_maintenance.push_back(inside_maintenance);
    co_return;
  }
  std::optional<HostedSignal> scope_signal(const SignalMaintenanceScope&) override { return hosted; }
  VoidTask forget_sender_key_device(std::string user, std::uint16_t device) override {
    forgotten.emplace_back(std::move(user), device);
    co_return;
  }
  VoidTask flush_signal_cache_logged(std::string reason) override {
    logged_flushes.push_back(std::move(reason));
    co_return;
  }
  VoidTask migrate_signal_sessions(std::string pn, std::string lid) override {
    migrated.push_back("sessions " + pn + ">" + lid);
    co_return;
  }

  bool keeps_hosted_identities() override { return static_cast<bool>(plan); }
  SignalAddressSources hosted_sources() override { return sources; }
  HostedIdentityPlan plan_hosted_identities(std::vector<HostedRecord> records) override {
    return plan(std::move(records));
  }

  bool owner_alive() override { return alive; }
  bool spawn_detached(VoidTask& task) override { return spawn(detached, task); }
  bool spawn_owned(VoidTask& task) override { return spawn(owned, task); }
  bool wants_identity_events() override { return listening; }
  void publish_identity_change(DeviceIdentityChangeEvent event) override { events.push_back(std::move(event)); }
  VoidTask reissue_tc_tokens(const zadazi::binary::Jid& user) override {
    reissued.push_back(user);
    co_return;
  }

 private:
  static bool spawn(const std::function<void(VoidTask)>& on, VoidTask& task) {
    if (!on) return false;
    on(std::move(task));
    return true;
  }
};

}  // namespace orvalis::devices::testing
