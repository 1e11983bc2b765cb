#include "orvalis/store/signal_row_adapter.h"

#include <utility>

namespace orvalis::store {
namespace {

namespace zs = zadazi::store;

using OptionalRow = std::optional<std::vector<std::uint8_t>>;

OptionalRow row_copy(const std::optional<Bytes>& found) {
  if (!found) return std::nullopt;
  return OptionalRow(std::in_place, found->begin(), found->end());
}

std::vector<AddressRecord> records_of(std::span<const zs::NamedRow> rows) {
  std::vector<AddressRecord> entries;
  entries.reserve(rows.size());
  for (const auto& row : rows) entries.push_back({row.name, Bytes::copy_from(row.bytes)});
  return entries;
}

template <typename T>
zs::RowResult<T> rows_of(StoreResult<T> result) {
  if (!result) return std::unexpected(row_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

zs::RowStoreError row_error(const StoreError& error) { return {error_chain(error)}; }

zadazi::runtime::Task<zs::RowResult<std::optional<std::vector<std::uint8_t>>>> SignalRowAdapter::get_session(
    std::string_view name) {
  auto found = co_await backend_.get_session(name);
  if (!found) co_return std::unexpected(row_error(found.error()));
  co_return row_copy(*found);
}

zadazi::runtime::Task<zs::RowResult<void>> SignalRowAdapter::put_sessions_batch(std::span<const zs::NamedRow> rows) {
  const std::vector<AddressRecord> entries = records_of(rows);
  co_return rows_of(co_await backend_.put_sessions_batch(entries));
}

zadazi::runtime::Task<zs::RowResult<void>> SignalRowAdapter::delete_sessions_batch(std::span<const SharedText> names) {
  co_return rows_of(co_await backend_.delete_sessions_batch(names));
}

zadazi::runtime::Task<zs::RowResult<std::optional<IdentityKey>>> SignalRowAdapter::load_identity(
    std::string_view name) {
  co_return rows_of(co_await backend_.load_identity(name));
}

zadazi::runtime::Task<zs::RowResult<void>> SignalRowAdapter::put_identities_batch(
    std::span<const zs::NamedIdentity> rows) {
  std::vector<AddressIdentity> entries;
  entries.reserve(rows.size());
  for (const auto& row : rows) entries.push_back({row.name, row.key});
  co_return rows_of(co_await backend_.put_identities_batch(entries));
}

zadazi::runtime::Task<zs::RowResult<void>> SignalRowAdapter::identity_write(std::string_view name,
                                                                            const IdentityKey& key) {
  co_return rows_of(co_await backend_.identity_write(name, key));
}

zadazi::runtime::Task<zs::RowResult<void>> SignalRowAdapter::delete_identity(std::string_view name) {
  co_return rows_of(co_await backend_.delete_identity(name));
}

zadazi::runtime::Task<zs::RowResult<void>> SignalRowAdapter::delete_identities_batch(
    std::span<const SharedText> names) {
  co_return rows_of(co_await backend_.delete_identities_batch(names));
}

zadazi::runtime::Task<zs::RowResult<bool>> SignalRowAdapter::has_sessions_or_identities_for_user(
    std::string_view user) {
  co_return rows_of(co_await backend_.has_sessions_or_identities_for_user(user));
}

zadazi::runtime::Task<zs::RowResult<void>> SignalRowAdapter::remove_prekeys_batch(std::span<const std::uint32_t> ids) {
  co_return rows_of(co_await backend_.remove_prekeys_batch(ids));
}

zadazi::runtime::Task<zs::RowResult<OptionalRow>> SignalRowAdapter::get_sender_key(std::string_view name) {
  auto found = co_await backend_.get_sender_key(name);
  if (!found) co_return std::unexpected(row_error(found.error()));
  co_return row_copy(*found);
}

zadazi::runtime::Task<zs::RowResult<void>> SignalRowAdapter::put_sender_keys_batch(
    std::span<const zs::NamedRow> rows) {
  const std::vector<AddressRecord> entries = records_of(rows);
  co_return rows_of(co_await backend_.put_sender_keys_batch(entries));
}

zadazi::runtime::Task<zs::RowResult<void>> SignalRowAdapter::delete_sender_keys_batch(
    std::span<const SharedText> names) {
  co_return rows_of(co_await backend_.delete_sender_keys_batch(names));
}

}  // namespace orvalis::store
