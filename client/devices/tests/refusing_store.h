// The real store behind a contract that refuses chosen device-list writes, stale-row deletes, sender-key
// clean-ups or batched device-list reads, for the failures a real file will not produce on demand. Everything
// else goes to the store.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "velmora_test/forwarding_backend.h"

namespace orvalis::store::testing {

class RefusingStore final : public ForwardingBackend {
 public:
  using StoreTask0 = StoreTask<void>;
  using ForwardingBackend::ForwardingBackend;

  std::set<std::string> refuse_lists;    // a write naming one of these users fails whole
  std::set<std::string> refuse_deletes;  // a delete of one of these rows fails
  bool refuse_sender_key_cleanup = false;
  bool refuse_batch_reads = false;
  int list_writes = 0;  // calls that reached the store
  int batch_reads = 0;  // batched device-list reads asked for, refused ones included

  StoreTask0 update_device_list(const DeviceListRecord& record) const override {
    if (refuse_lists.contains(*record.user)) return refused();
    ++const_cast<RefusingStore*>(this)->list_writes;
    return inner_->update_device_list(record);
  }
  StoreTask0 update_device_lists(std::span<const DeviceListRecord> records) const override {
    for (const auto& r : records)
      if (refuse_lists.contains(*r.user)) return refused();
    ++const_cast<RefusingStore*>(this)->list_writes;
    return inner_->update_device_lists(records);
  }
  StoreTask0 delete_device_list(std::string_view user) const override {
    if (refuse_deletes.contains(std::string(user))) return refused();
    return inner_->delete_device_list(user);
  }
  StoreTask<std::vector<DeviceListRecord>> get_device_lists_batch(std::span<const SharedText> users) const override {
    ++const_cast<RefusingStore*>(this)->batch_reads;
    if (refuse_batch_reads) return refused_read();
    return inner_->get_device_lists_batch(users);
  }
  StoreTask0 delete_sender_key_device_rows(std::span<const SharedText> devices) const override {
    if (refuse_sender_key_cleanup) return refused();
    return inner_->delete_sender_key_device_rows(devices);
  }

 private:
  static StoreTask0 refused() { co_return std::unexpected(StoreError::validation("refused by test")); }
  static StoreTask<std::vector<DeviceListRecord>> refused_read() {
    co_return std::unexpected(StoreError::validation("refused by test"));
  }
};

}  // namespace orvalis::store::testing
