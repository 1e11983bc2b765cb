// Small look-ups of app-state synchronisation: whether the sync keys a patch names are in the store, which
// of a list are still missing, the blob of an external mutation reference downloaded beforehand, the two
// options in the index of a clear-chat or delete-chat action, and whether a stored encoded message is the
// same as a given one.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zadazi/base/dyn_error.h"

namespace message_schema {
struct ExternalBlobReference;
struct Message;
}  // namespace message_schema
namespace orvalis::store {
class AppSyncBackend;
}

namespace orvalis::client {

class Client;

using SyncKeyId = std::vector<std::uint8_t>;

// True when the store holds a key for every id (an empty list: without asking); a missing key or a failed
// read is false.
[[nodiscard]] zadazi::runtime::Task<bool> all_sync_keys_present(const store::AppSyncBackend& store,
                                                                std::span<const SyncKeyId> ids);
[[nodiscard]] zadazi::runtime::Task<bool> all_sync_keys_present(Client& client, std::span<const SyncKeyId> ids);
// Removes every id whose key the store holds, moving the last id into its place (the order of the rest is
// not kept); a failed read keeps the id.
[[nodiscard]] zadazi::runtime::Task<void> retain_missing_sync_keys(const store::AppSyncBackend& store,
                                                                   std::vector<SyncKeyId>& ids);
[[nodiscard]] zadazi::runtime::Task<void> retain_missing_sync_keys(Client& client, std::vector<SyncKeyId>& ids);

// External mutation blobs fetched before the patches are processed, by direct path.
class PreDownloadedBlobs {
 public:
  void add(std::string direct_path, std::shared_ptr<const std::vector<std::uint8_t>> blob);
  // "external blob has no directPath", or "external blob not pre-downloaded: " and the path.
  [[nodiscard]] std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, zadazi::base::DynError> fetch(
      const message_schema::ExternalBlobReference& reference) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>> blobs_;
};

// The external blobs of one sync response, handed out in the order the patch reader asks for them (the
// snapshot first, then each patch's mutations); the reference asked with is not consulted. Past the last
// one: "external blob was not resolved".
class ExternalBlobResolver {
 public:
  explicit ExternalBlobResolver(std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> blobs)
      : blobs_(std::move(blobs)) {}
  [[nodiscard]] std::expected<std::shared_ptr<const std::vector<std::uint8_t>>, zadazi::base::DynError> resolve(
      const message_schema::ExternalBlobReference& reference);

 private:
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> blobs_;
  std::atomic<std::uint64_t> next_{0};
};

struct ChatRemovalOptions {
  bool delete_starred = false;  // the third text of the index is "1"
  bool delete_media = false;    // the fourth text is "1"
  friend bool operator==(const ChatRemovalOptions&, const ChatRemovalOptions&) = default;
};
[[nodiscard]] ChatRemovalOptions chat_removal_options(std::span<const std::string> index);

// An encoded Message kept for an owner.
struct StoredEncodedMessage {
  std::shared_ptr<const void> owner;
  std::vector<std::uint8_t> bytes;
  // Same owner, and `message` encodes to exactly these bytes (lengths compared before encoding).
  [[nodiscard]] bool same_as(const std::shared_ptr<const void>& other_owner,
                             const message_schema::Message& message) const;
};

}  // namespace orvalis::client
