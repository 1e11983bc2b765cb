#include "orvalis/client/app_state_lookups.h"

#include <algorithm>

#include "message_schema/external_blob.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/store/backend.h"

namespace orvalis::client {

using zadazi::base::make_error;
using zadazi::runtime::Task;

namespace {

// Whether the store holds the key; a failed read counts as absent.
Task<bool> key_present(const store::AppSyncBackend& store, std::span<const std::uint8_t> id) {
  auto key = co_await store.get_app_state_sync_key(id);
  co_return key && key->has_value();
}

}  // namespace

Task<bool> all_sync_keys_present(const store::AppSyncBackend& store, std::span<const SyncKeyId> ids) {
  for (const SyncKeyId& id : ids)
    if (!co_await key_present(store, id)) co_return false;
  co_return true;
}

Task<bool> all_sync_keys_present(Client& client, std::span<const SyncKeyId> ids) {
  if (ids.empty()) co_return true;
  auto store = client.persistence().backend();
  if (!store) co_return false;
  co_return co_await all_sync_keys_present(*store, ids);
}

Task<void> retain_missing_sync_keys(const store::AppSyncBackend& store, std::vector<SyncKeyId>& ids) {
  std::size_t i = 0;
  while (i < ids.size()) {
    if (!co_await key_present(store, ids[i])) {
      ++i;
      continue;
    }
    ids[i] = std::move(ids.back());
    ids.pop_back();
  }
}

Task<void> retain_missing_sync_keys(Client& client, std::vector<SyncKeyId>& ids) {
  auto store = client.persistence().backend();
  if (!store) co_return;
  co_await retain_missing_sync_keys(*store, ids);
}

void PreDownloadedBlobs::add(std::string direct_path, std::shared_ptr<const std::vector<std::uint8_t>> blob) {
  blobs_[std::move(direct_path)] = std::move(blob);
}

std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, zadazi::base::DynError> PreDownloadedBlobs::fetch(
    const message_schema::ExternalBlobReference& reference) const {
  if (!reference.direct_path) return std::unexpected(make_error("external blob has no directPath"));
  auto it = blobs_.find(*reference.direct_path);
  if (it == blobs_.end())
    return std::unexpected(make_error("external blob not pre-downloaded: {}", *reference.direct_path));
  return it->second;
}

std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, zadazi::base::DynError> ExternalBlobResolver::resolve(
    const message_schema::ExternalBlobReference& /*reference*/) {
  const std::uint64_t index = next_.fetch_add(1, std::memory_order_relaxed);
  if (index >= blobs_.size()) return std::unexpected(make_error("external blob was not resolved"));
  return blobs_[index];
}

ChatRemovalOptions chat_removal_options(std::span<const std::string> index) {
  return {index.size() >= 3 && index[2] == "1", index.size() >= 4 && index[3] == "1"};
}

bool StoredEncodedMessage::same_as(const std::shared_ptr<const void>& other_owner,
                                   const message_schema::Message& message) const {
  if (owner != other_owner) return false;
  if (bytes.size() != message_schema::encoded_len(message)) return false;
  const auto encoded = message_schema::encode(message);
  return std::ranges::equal(encoded, bytes);
}

}  // namespace orvalis::client
