// The Signal cache's rows over the client's store contract: what the cache reads on a miss and writes when it
// is flushed goes to the store's Signal part, and every store failure reaches the cache with its whole chain
// of causes.
#pragma once

#include <orvalis/store/signal_backend.h>
#include <zadazi/store/signal_rows.h>

#include <memory>

namespace orvalis::persistence {

class BackendRowStore final : public zadazi::store::SignalRowStore {
 public:
  explicit BackendRowStore(std::shared_ptr<const store::SignalBackend> backend) : backend_(std::move(backend)) {}

  zadazi::runtime::Task<zadazi::store::RowResult<std::optional<std::vector<std::uint8_t>>>> get_session(
      std::string_view name) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> put_sessions_batch(
      std::span<const zadazi::store::NamedRow> rows) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> delete_sessions_batch(
      std::span<const zadazi::store::SharedText> names) override;
  zadazi::runtime::Task<zadazi::store::RowResult<std::optional<std::array<std::uint8_t, 32>>>> load_identity(
      std::string_view name) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> put_identities_batch(
      std::span<const zadazi::store::NamedIdentity> rows) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> identity_write(
      std::string_view name, const std::array<std::uint8_t, 32>& key) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> delete_identity(std::string_view name) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> delete_identities_batch(
      std::span<const zadazi::store::SharedText> names) override;
  zadazi::runtime::Task<zadazi::store::RowResult<bool>> has_sessions_or_identities_for_user(
      std::string_view user) override;
  // One-time pre-keys used up by sessions that are now durable leave the store.
  [[nodiscard]] bool removes_prekeys() const noexcept override { return true; }
  zadazi::runtime::Task<zadazi::store::RowResult<void>> remove_prekeys_batch(
      std::span<const std::uint32_t> ids) override;
  zadazi::runtime::Task<zadazi::store::RowResult<std::optional<std::vector<std::uint8_t>>>> get_sender_key(
      std::string_view name) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> put_sender_keys_batch(
      std::span<const zadazi::store::NamedRow> rows) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> delete_sender_keys_batch(
      std::span<const zadazi::store::SharedText> names) override;

 private:
  std::shared_ptr<const store::SignalBackend> backend_;
};

}  // namespace orvalis::persistence
