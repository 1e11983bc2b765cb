// A device sync over a real store file, answered by the in-memory service, with the fake Signal side
// recording retired sessions, maintenance entries (refusable) and the scope's lifetime.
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
  // A test's own side settings go in its override, which ends by calling this one.
  virtual void make_sync() {
    side_.book = &book_;
    sync_ = std::make_shared<DeviceSync>(
        registry_, mapping_, service_.round_trip(), [n = 0]() mutable { return "sid-" + std::to_string(++n); }, side_);
  }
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
};

}  // namespace orvalis::devices::testing
