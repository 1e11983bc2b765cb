// External blobs of a sync reply: snapshots and mutation lists the service keeps on the media hosts. The
// download validates every collection first, then fetches each distinct blob (by direct path) once, at
// most `max_in_flight` at a time; a failed or refused blob becomes an error entry of the map, never a
// failure of the call. Resolution then puts what was downloaded into the collection: the snapshot decoded
// and checked, each patch's mutation list decoded, checked and moved inline, and a collection that lists
// one patch version twice refused.
#pragma once

#include <zadazi/appstate/validation.h>
#include <zadazi/base/dyn_error.h>
#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvalis/appstate/collection.h"

namespace orvalis::appstate {

using SharedBlob = std::shared_ptr<const std::vector<std::uint8_t>>;
using BlobResult = std::expected<SharedBlob, std::shared_ptr<const zadazi::base::DynError>>;
using ExternalBlobMap = std::unordered_map<std::string, BlobResult>;

// Admits the reference against the client's download budget (its declared size) and downloads it as media
// of type AppState.
class BlobDownloader {
 public:
  virtual ~BlobDownloader() = default;
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<SharedBlob, zadazi::base::DynError>> download(
      message_schema::ExternalBlobReference reference) = 0;
};

struct ValidatedCollection {
  CollectionSyncResult result;
  std::unique_ptr<zadazi::appstate::ValidationError> invalid;
};

[[nodiscard]] zadazi::runtime::Task<std::pair<std::vector<ValidatedCollection>, ExternalBlobMap>>
download_app_state_blobs(zadazi::runtime::Runtime& runtime, BlobDownloader& downloader,
                         std::vector<CollectionSyncResult> results, std::size_t max_in_flight);

// The blob of a reference from the map, or why there is none.
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  [[nodiscard]] virtual std::expected<SharedBlob, zadazi::base::DynError> blob(
      const message_schema::ExternalBlobReference& reference) = 0;
};

class MapBlobSource final : public BlobSource {
 public:
  explicit MapBlobSource(const ExternalBlobMap& map) : map_(map) {}
  std::expected<SharedBlob, zadazi::base::DynError> blob(
      const message_schema::ExternalBlobReference& reference) override;

 private:
  const ExternalBlobMap& map_;
};

[[nodiscard]] std::expected<void, zadazi::base::DynError> resolve_collection_blobs(CollectionSyncResult& collection,
                                                                                   BlobSource& source, bool validate);

// Whether the collection needs anything of the media hosts.
[[nodiscard]] bool needs_external_blobs(const CollectionSyncResult& result);

}  // namespace orvalis::appstate
