// External blobs: each distinct direct path downloaded once and never more than the limit at a time, no
// download for a refused or invalid collection, and resolution's errors named after the collection and
// the patch version.
#include "orvalis/appstate/external_blobs.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include "message_schema/external_blob.schema.h"

namespace orvalis::appstate {
namespace {

using namespace std::chrono_literals;
using zadazi::appstate::WAPatchName;
using zadazi::base::DynError;
using zadazi::runtime::Task;

class Downloader final : public BlobDownloader {
 public:
  explicit Downloader(zadazi::runtime::TestRuntime& rt) : rt_(rt) {}
  std::vector<std::string> asked;
  std::size_t running = 0;
  std::size_t most = 0;
  Task<std::expected<SharedBlob, DynError>> download(message_schema::ExternalBlobReference r) override {
    asked.push_back(*r.direct_path);
    most = std::max(most, ++running);
    co_await rt_.sleep(1s);
    --running;
    if (r.direct_path->starts_with("/gone")) co_return std::unexpected(zadazi::base::make_error("404"));
    co_return std::make_shared<const std::vector<std::uint8_t>>();
  }

 private:
  zadazi::runtime::TestRuntime& rt_;
};

message_schema::ExternalBlobReference reference(std::string path) {
  message_schema::ExternalBlobReference r;
  r.media_key = std::string(32, 'k');
  r.direct_path = std::move(path);
  r.file_sha256 = std::string(32, 's');
  r.file_enc_sha256 = std::string(32, 'e');
  return r;
}

message_schema::SyncdPatch external_patch(std::uint64_t version, std::string path) {
  message_schema::SyncdPatch p;
  p.version.emplace().version = version;
  p.external_mutations = reference(std::move(path));
  p.snapshot_mac = std::string(32, 'm');
  p.patch_mac = std::string(32, 'p');
  p.key_id.emplace().id = "key";
  return p;
}

CollectionSyncResult collection(WAPatchName name, std::vector<std::string> paths) {
  CollectionSyncResult r;
  r.name = name;
  std::uint64_t v = 1;
  for (auto& p : paths) r.patches.push_back(external_patch(v++, std::move(p)));
  return r;
}

TEST(ExternalBlobs, EachPathOnceAtMostTheLimitAtATime) {
  zadazi::runtime::TestRuntime rt;
  Downloader downloader(rt);
  std::vector<CollectionSyncResult> results;
  results.push_back(collection(WAPatchName::Regular, {"/a", "/b", "/a", "/c"}));
  results.push_back(collection(WAPatchName::RegularHigh, {"/b", "/gone", "/d"}));
  auto refused = collection(WAPatchName::RegularLow, {"/never"});
  refused.outcome = client::PatchSyncError{client::PatchSyncError::Kind::Fatal, false, 404, "gone"};
  results.push_back(std::move(refused));
  auto invalid = collection(WAPatchName::CriticalBlock, {"/never-either"});
  invalid.patches[0].patch_mac.reset();
  results.push_back(std::move(invalid));

  std::optional<std::pair<std::vector<ValidatedCollection>, ExternalBlobMap>> out;
  rt.spawn_detached([](zadazi::runtime::TestRuntime& r, Downloader& d, std::vector<CollectionSyncResult> in,
                       std::optional<std::pair<std::vector<ValidatedCollection>, ExternalBlobMap>>& o) -> Task<void> {
    o.emplace(co_await download_app_state_blobs(r, d, std::move(in), 2));
  }(rt, downloader, std::move(results), out));
  rt.run_until_idle();
  while (!out && rt.advance_to_next_timer()) {
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(downloader.asked, (std::vector<std::string>{"/a", "/b", "/c", "/gone", "/d"}));
  EXPECT_EQ(downloader.most, 2u);
  const auto& [validated, map] = *out;
  ASSERT_EQ(validated.size(), 4u);
  EXPECT_FALSE(validated[0].invalid);
  EXPECT_TRUE(validated[3].invalid) << "a patch without its MAC fails the checks";
  EXPECT_EQ(map.size(), 5u);
  EXPECT_FALSE(map.at("/gone"));
  EXPECT_TRUE(map.at("/a"));

  // Resolution: the blob of a failed download names the collection and the patch's version.
  auto high = validated[1].result;
  MapBlobSource source(map);
  auto resolved = resolve_collection_blobs(high, source, true);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(), "download external mutations for regular_high v2");  // over the 404
}

TEST(ExternalBlobs, ResolutionMovesTheMutationsInlineAndRefusesARepeatedVersion) {
  ExternalBlobMap map;
  const auto empty_list = std::make_shared<const std::vector<std::uint8_t>>();
  map.emplace("/a", BlobResult(empty_list));
  map.emplace("/b", BlobResult(empty_list));
  MapBlobSource source(map);

  auto ok = collection(WAPatchName::Regular, {"/a", "/b"});
  ok.patches[0].exit_code.emplace();
  ASSERT_TRUE(resolve_collection_blobs(ok, source, true));
  for (const auto& p : ok.patches) {
    EXPECT_FALSE(p.external_mutations);
    EXPECT_FALSE(p.exit_code);
  }

  auto twice = collection(WAPatchName::Regular, {"/a", "/b"});
  twice.patches[1].version->version = 1;
  auto refused = resolve_collection_blobs(twice, source, true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("duplicate patch version in collection"), std::string::npos)
      << refused.error().message();

  auto unresolved = collection(WAPatchName::RegularLow, {"/elsewhere"});
  unresolved.patches[0].version.reset();
  auto missing = resolve_collection_blobs(unresolved, source, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "download external mutations for regular_low v0");
}

}  // namespace
}  // namespace orvalis::appstate
