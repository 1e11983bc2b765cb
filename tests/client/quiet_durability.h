// A receive-path batch that holds nothing and does nothing: tests derive from it and override only the
// steps they watch. Kept apart from durability_fixture.h, which brings the store with it.
#pragma once

#include <orvalis/client/inbound_durability.h>

namespace orvalis::client::testing {

class QuietDurability : public InboundDurability {
 public:
  std::uint64_t batch_counter() const override { return 0; }
  TakenEntries take_uncommitted() override { return {nullptr, 0, false}; }
  TakenEntries take_for_settle() override { return take_uncommitted(); }
  bool has_uncommitted() const override { return false; }
  zadazi::runtime::Task<bool> commit(TakenEntries) override { co_return true; }
  void leave_drain_mode() override {}
  bool deferred_transition_pending() const override { return false; }
  void complete_drain_to_live_transition() override {}
  void defer_live_transition() override {}
  void force_drain_exit() override {}
  bool reset_for_connect() override { return false; }
  void close_shutdown() override {}
  std::uint64_t signal_epoch() const override { return 0; }
  zadazi::runtime::Task<std::expected<void, std::string>> flush_signal_cache() override {
    co_return std::expected<void, std::string>{};
  }
  zadazi::runtime::Task<void> reset_signal_cache() override { co_return; }
  void trim_signal_cache_if_clean() override {}
  void flush_buffered_offline_receipts() override {}
  void drop_buffered_offline_receipts() override {}
};

}  // namespace orvalis::client::testing
