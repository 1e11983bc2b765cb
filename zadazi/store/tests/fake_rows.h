// An in-memory stand-in for the store rows the Signal cache reads and writes, with failure injection and
// pause points: a paused call stops before it touches its rows until the test releases it.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zadazi/runtime/event.h"
#include "zadazi/store/signal_rows.h"

namespace zadazi::store::testing {

enum class Call {
  GetSession,
  PutSessions,
  DeleteSessions,
  LoadIdentity,
  PutIdentities,
  DeleteIdentities,
  UserState,
  WriteIdentity,
  DeleteIdentity,
  RemovePreKeys,
  GetSenderKey,
  PutSenderKeys,
  DeleteSenderKeys
};

class FakeRows final : public SignalRowStore {
 public:
  struct Pause {
    bool armed = false;
    std::atomic<bool> reached{false};
    runtime::Event release;
  };

  std::map<std::string, std::vector<std::uint8_t>> sessions;
  std::map<std::string, std::array<std::uint8_t, 32>> identities;
  std::map<std::string, std::vector<std::uint8_t>> sender_keys;
  std::map<Call, int> calls;
  std::map<Call, int> failures;  // the next N calls of a kind fail
  std::map<Call, Pause> pauses;
  std::vector<std::vector<std::string>> identity_batches;
  bool offers_prekey_removal = true;
  std::vector<std::uint32_t> removed_prekeys;
  std::vector<Call> order;  // every call, in the order made

  runtime::Task<RowResult<std::optional<std::vector<std::uint8_t>>>> get_session(std::string_view name) override {
    if (auto failed = co_await enter(Call::GetSession)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions.find(std::string(name));
    if (it == sessions.end()) co_return std::nullopt;
    co_return it->second;
  }
  runtime::Task<RowResult<void>> put_sessions_batch(std::span<const NamedRow> rows) override {
    std::vector<NamedRow> copy(rows.begin(), rows.end());  // the caller's span outlives only the first await
    if (auto failed = co_await enter(Call::PutSessions)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : copy) sessions[*r.name] = r.bytes;
    co_return RowResult<void>();
  }
  runtime::Task<RowResult<void>> delete_sessions_batch(std::span<const SharedText> names) override {
    std::vector<SharedText> copy(names.begin(), names.end());
    if (auto failed = co_await enter(Call::DeleteSessions)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& n : copy) sessions.erase(*n);
    co_return RowResult<void>();
  }
  runtime::Task<RowResult<std::optional<std::array<std::uint8_t, 32>>>> load_identity(std::string_view name) override {
    if (auto failed = co_await enter(Call::LoadIdentity)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = identities.find(std::string(name));
    if (it == identities.end()) co_return std::nullopt;
    co_return it->second;
  }
  runtime::Task<RowResult<void>> put_identities_batch(std::span<const NamedIdentity> rows) override {
    std::vector<NamedIdentity> copy(rows.begin(), rows.end());
    if (auto failed = co_await enter(Call::PutIdentities)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> batch;
    for (const auto& r : copy) {
      identities[*r.name] = r.key;
      batch.push_back(*r.name);
    }
    identity_batches.push_back(std::move(batch));
    co_return RowResult<void>();
  }
  runtime::Task<RowResult<void>> identity_write(std::string_view name,
                                                const std::array<std::uint8_t, 32>& key) override {
    std::string n(name);
    const auto k = key;
    if (auto failed = co_await enter(Call::WriteIdentity)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    identities[n] = k;
    co_return RowResult<void>();
  }
  runtime::Task<RowResult<void>> delete_identity(std::string_view name) override {
    std::string n(name);
    if (auto failed = co_await enter(Call::DeleteIdentity)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    identities.erase(n);
    co_return RowResult<void>();
  }
  runtime::Task<RowResult<void>> delete_identities_batch(std::span<const SharedText> names) override {
    std::vector<SharedText> copy(names.begin(), names.end());
    if (auto failed = co_await enter(Call::DeleteIdentities)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& n : copy) identities.erase(*n);
    co_return RowResult<void>();
  }
  runtime::Task<RowResult<bool>> has_sessions_or_identities_for_user(std::string_view user) override {
    std::string u(user);
    if (auto failed = co_await enter(Call::UserState)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [k, v] : sessions) {
      if (k.starts_with(u + ":") || k.starts_with(u + "@")) co_return true;
    }
    co_return false;
  }

  [[nodiscard]] bool removes_prekeys() const noexcept override { return offers_prekey_removal; }
  runtime::Task<RowResult<void>> remove_prekeys_batch(std::span<const std::uint32_t> ids) override {
    std::vector<std::uint32_t> copy(ids.begin(), ids.end());
    if (auto failed = co_await enter(Call::RemovePreKeys)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    removed_prekeys.insert(removed_prekeys.end(), copy.begin(), copy.end());
    co_return RowResult<void>();
  }

  runtime::Task<RowResult<std::optional<std::vector<std::uint8_t>>>> get_sender_key(std::string_view name) override {
    std::string n(name);
    if (auto failed = co_await enter(Call::GetSenderKey)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sender_keys.find(n);
    if (it == sender_keys.end()) co_return std::nullopt;
    co_return it->second;
  }
  runtime::Task<RowResult<void>> put_sender_keys_batch(std::span<const NamedRow> rows) override {
    std::vector<NamedRow> copy(rows.begin(), rows.end());
    if (auto failed = co_await enter(Call::PutSenderKeys)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& r : copy) sender_keys[*r.name] = r.bytes;
    co_return RowResult<void>();
  }
  runtime::Task<RowResult<void>> delete_sender_keys_batch(std::span<const SharedText> names) override {
    std::vector<SharedText> copy(names.begin(), names.end());
    if (auto failed = co_await enter(Call::DeleteSenderKeys)) co_return std::unexpected(*failed);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& n : copy) sender_keys.erase(*n);
    co_return RowResult<void>();
  }

  void pause(Call call) { pauses[call].armed = true; }
  void resume(Call call) {
    pauses[call].armed = false;
    pauses[call].release.notify_all();
  }
  [[nodiscard]] bool reached(Call call) { return pauses[call].reached.load(); }

 private:
  runtime::Task<std::optional<RowStoreError>> enter(Call call) {
    Pause* pause = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls[call];
      order.push_back(call);
      if (auto it = pauses.find(call); it != pauses.end() && it->second.armed) pause = &it->second;
    }
    if (pause != nullptr) {
      auto listener = pause->release.listen();
      pause->reached.store(true);
      co_await listener.wait();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = failures.find(call); it != failures.end() && it->second > 0) {
      --it->second;
      co_return RowStoreError{"disk I/O error"};
    }
    co_return std::nullopt;
  }

  std::mutex mutex_;
};

}  // namespace zadazi::store::testing
