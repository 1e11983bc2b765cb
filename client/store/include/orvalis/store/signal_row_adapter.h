// The Signal cache's rows over the store contract: the cache reads on a miss and writes on a flush through
// any SignalBackend, the SQLite store in the client. Store failures reach the cache as their whole chain of
// causes in one text.
#pragma once

#include <zadazi/store/signal_rows.h>

#include "orvalis/store/signal_backend.h"

namespace orvalis::store {

class SignalRowAdapter final : public zadazi::store::SignalRowStore {
 public:
  // Borrows the backend, which must outlive the adapter.
  explicit SignalRowAdapter(const SignalBackend& backend) noexcept : backend_(backend) {}

  zadazi::runtime::Task<zadazi::store::RowResult<std::optional<std::vector<std::uint8_t>>>> get_session(
      std::string_view name) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> put_sessions_batch(
      std::span<const zadazi::store::NamedRow> rows) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> delete_sessions_batch(
      std::span<const SharedText> names) override;
  zadazi::runtime::Task<zadazi::store::RowResult<std::optional<IdentityKey>>> load_identity(
      std::string_view name) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> put_identities_batch(
      std::span<const zadazi::store::NamedIdentity> rows) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> identity_write(std::string_view name,
                                                                       const IdentityKey& key) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> delete_identity(std::string_view name) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> delete_identities_batch(
      std::span<const SharedText> names) override;
  zadazi::runtime::Task<zadazi::store::RowResult<bool>> has_sessions_or_identities_for_user(
      std::string_view user) override;
  [[nodiscard]] bool removes_prekeys() const noexcept override { return true; }
  zadazi::runtime::Task<zadazi::store::RowResult<void>> remove_prekeys_batch(
      std::span<const std::uint32_t> ids) override;
  zadazi::runtime::Task<zadazi::store::RowResult<std::optional<std::vector<std::uint8_t>>>> get_sender_key(
      std::string_view name) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> put_sender_keys_batch(
      std::span<const zadazi::store::NamedRow> rows) override;
  zadazi::runtime::Task<zadazi::store::RowResult<void>> delete_sender_keys_batch(
      std::span<const SharedText> names) override;

 private:
  const SignalBackend& backend_;
};

// The row error the cache sees for a store failure: "first: second: ..." down the chain of causes.
[[nodiscard]] zadazi::store::RowStoreError row_error(const StoreError& error);

}  // namespace orvalis::store
