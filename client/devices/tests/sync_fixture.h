// A device sync over a real store file, answered by the in-memory service, with the Signal side's hooks
// recorded: retired sessions, maintenance entries (refusable) and the scope's lifetime.
#pragma once

#include "fixture.h"
#include "orvalis/devices/device_sync.h"
#include "usync_service.h"

namespace orvalis::devices::testing {

class DeviceSyncTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    alice_account_.devices = {{0, std::nullopt, false}, {2, 2u, false}, {5, 5u, false}};
    alice_account_.signed_list = alice_.sign_list(7, 1, {2, 5});
    alice_account_.lid = "900";
    service_.accounts["111"] = alice_account_;
    service_.accounts["222"] = {{{0, std::nullopt, false}}, std::nullopt, std::nullopt};
    book_.set(pn("111"), alice_.key());
    book_.set(lid("900"), alice_.key());
    make_sync();
  }
  void make_sync() {
    DeviceSyncHooks hooks;
    hooks.primary_identity = book_.source();
    hooks.retire_device_sessions = [this](const RegistryKeys& keys, std::vector<std::uint16_t> devices) -> Task<void> {
      retired_.emplace_back(keys.primary, std::move(devices));
      retired_inside_maintenance_.push_back(inside_maintenance_);
      co_return;
    };
    hooks.now_seconds = [] { return std::int64_t{1700000000}; };
    hooks.enter_signal_maintenance = scripted_maintenance();
    extend_hooks(hooks);
    sync_ = std::make_shared<DeviceSync>(
        registry_, mapping_, service_.round_trip(), [n = 0]() mutable { return "sid-" + std::to_string(++n); }, hooks);
  }
  // More hooks of a test of its own.
  virtual void extend_hooks(DeviceSyncHooks& /*hooks*/) {}
  void restart() {
    reopen();
    make_sync();
  }
  std::expected<std::pair<std::vector<Jid>, bool>, zadazi::base::DynError> lookup(std::vector<Jid> users,
                                                                                  bool group = false) {
    return run(sync_->get_user_devices(std::move(users), group));
  }

  Account alice_;
  ServiceAccount alice_account_;
  IdentityBook book_;
  UsyncService service_;
  std::shared_ptr<DeviceSync> sync_;
  std::vector<std::pair<std::string, std::vector<std::uint16_t>>> retired_;
  std::vector<bool> retired_inside_maintenance_;
};

}  // namespace orvalis::devices::testing
