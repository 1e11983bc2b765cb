#include "orvalis/persistence/backend_row_store.h"

#include <boost/asio/awaitable.hpp>

namespace orvalis::persistence {

namespace zs = zadazi::store;
using zadazi::runtime::Task;

namespace {

zs::RowStoreError row_error(const store::StoreError& e) { return {store::error_chain(e)}; }

std::vector<store::AddressRecord> records_of(std::span<const zs::NamedRow> rows) {
  std::vector<store::AddressRecord> entries;
  entries.reserve(rows.size());
  for (const auto& row : rows) entries.push_back({row.name, store::Bytes::copy_from(row.bytes)});
  return entries;
}

std::optional<std::vector<std::uint8_t>> row_copy(const std::optional<store::Bytes>& found) {
  if (!found) return std::nullopt;
  return std::optional<std::vector<std::uint8_t>>(std::in_place, found->begin(), found->end());
}

zs::RowResult<void> to_row(store::StoreResult<void> r) {
  if (!r) return std::unexpected(row_error(r.error()));
  return {};
}

}  // namespace

Task<zs::RowResult<std::optional<std::vector<std::uint8_t>>>> BackendRowStore::get_session(std::string_view name) {
  auto r = co_await backend_->get_session(name);
  if (!r) co_return std::unexpected(row_error(r.error()));
  co_return row_copy(*r);
}

Task<zs::RowResult<void>> BackendRowStore::put_sessions_batch(std::span<const zs::NamedRow> rows) {
  const std::vector<store::AddressRecord> entries = records_of(rows);
  co_return to_row(co_await backend_->put_sessions_batch(entries));
}

Task<zs::RowResult<void>> BackendRowStore::delete_sessions_batch(std::span<const zs::SharedText> names) {
  co_return to_row(co_await backend_->delete_sessions_batch(names));
}

Task<zs::RowResult<std::optional<std::array<std::uint8_t, 32>>>> BackendRowStore::load_identity(std::string_view name) {
  auto r = co_await backend_->load_identity(name);
  if (!r) co_return std::unexpected(row_error(r.error()));
  co_return std::move(*r);
}

Task<zs::RowResult<void>> BackendRowStore::put_identities_batch(std::span<const zs::NamedIdentity> rows) {
  std::vector<store::AddressIdentity> entries;
  entries.reserve(rows.size());
  for (const auto& row : rows) entries.push_back({row.name, row.key});
  co_return to_row(co_await backend_->put_identities_batch(entries));
}

Task<zs::RowResult<void>> BackendRowStore::identity_write(std::string_view name,
                                                          const std::array<std::uint8_t, 32>& key) {
  co_return to_row(co_await backend_->identity_write(name, key));
}

Task<zs::RowResult<void>> BackendRowStore::delete_identity(std::string_view name) {
  co_return to_row(co_await backend_->delete_identity(name));
}

Task<zs::RowResult<void>> BackendRowStore::delete_identities_batch(std::span<const zs::SharedText> names) {
  co_return to_row(co_await backend_->delete_identities_batch(names));
}

Task<zs::RowResult<bool>> BackendRowStore::has_sessions_or_identities_for_user(std::string_view user) {
  auto r = co_await backend_->has_sessions_or_identities_for_user(user);
  if (!r) co_return std::unexpected(row_error(r.error()));
  co_return *r;
}

Task<zs::RowResult<void>> BackendRowStore::remove_prekeys_batch(std::span<const std::uint32_t> ids) {
  co_return to_row(co_await backend_->remove_prekeys_batch(ids));
}

Task<zs::RowResult<std::optional<std::vector<std::uint8_t>>>> BackendRowStore::get_sender_key(std::string_view name) {
  auto r = co_await backend_->get_sender_key(name);
  if (!r) co_return std::unexpected(row_error(r.error()));
  co_return row_copy(*r);
}

Task<zs::RowResult<void>> BackendRowStore::put_sender_keys_batch(std::span<const zs::NamedRow> rows) {
  const std::vector<store::AddressRecord> entries = records_of(rows);
  co_return to_row(co_await backend_->put_sender_keys_batch(entries));
}

Task<zs::RowResult<void>> BackendRowStore::delete_sender_keys_batch(std::span<const zs::SharedText> names) {
  co_return to_row(co_await backend_->delete_sender_keys_batch(names));
}

}  // namespace orvalis::persistence
