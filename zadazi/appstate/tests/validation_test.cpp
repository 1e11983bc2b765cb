// The record checks of a collection: presence tests in a fixed order, the first failure reported as a
// ValidationError of class SyncdFatalError with its metric, and the 2^53 limit of a version tested last.
#include "zadazi/appstate/validation.h"

#include <gtest/gtest.h>

namespace zadazi::appstate {
namespace {

namespace ms = message_schema;

ms::SyncdRecord record() {
  ms::SyncdRecord r;
  r.index.emplace().blob = "i";
  r.value.emplace().blob = "v";
  r.key_id.emplace().id = "k";
  return r;
}
ms::SyncdMutation mutation() {
  ms::SyncdMutation m;
  m.operation = ms::SyncdMutation::SET;
  m.record = record();
  return m;
}
ms::ExternalBlobReference blob() {
  ms::ExternalBlobReference b;
  b.media_key = "m";
  b.direct_path = "/p";
  b.file_sha256 = "s";
  b.file_enc_sha256 = "e";
  return b;
}
ms::SyncdPatch patch(std::uint64_t version = 3) {
  ms::SyncdPatch p;
  p.version.emplace().version = version;
  p.mutations.push_back(mutation());
  p.snapshot_mac = "s";
  p.patch_mac = "p";
  p.key_id.emplace().id = "k";
  return p;
}
ms::SyncdSnapshot snapshot() {
  ms::SyncdSnapshot s;
  s.version.emplace().version = 0;
  s.records.push_back(record());
  s.mac = "m";
  s.key_id.emplace().id = "k";
  return s;
}

template <typename R>
std::string metric_of(const R& r) {
  if (r) return "ok";
  return r.error()->metric().value_or(std::string(r.error()->class_name()));
}

TEST(Validation, PresentButEmptyFieldsPassAndVersionsUpToTheSafeLimit) {
  auto p = patch(0);
  p.snapshot_mac = "";
  p.mutations[0].record->index->blob = "";
  EXPECT_EQ(metric_of(validate_patch(p, "regular")), "ok");
  EXPECT_EQ(metric_of(validate_patch(patch(kMaxSafeInteger), "regular")), "ok");
  auto too_large = validate_patch(patch(kMaxSafeInteger + 1), "regular");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error()->class_name(), "Error");
  EXPECT_EQ(too_large.error()->message(), "numberOrThrowIfTooLarge is given a non-safe integer");
  EXPECT_FALSE(too_large.error()->metric());
  // The limit is tested last: a missing MAC is reported first.
  auto both = patch(kMaxSafeInteger + 1);
  both.patch_mac.reset();
  EXPECT_EQ(metric_of(validate_patch(both, "regular")), "MISSING_PATCH_MAC");
}

TEST(Validation, PatchTestsInTheirOrder) {
  auto p = patch();
  p.version->version.reset();
  EXPECT_EQ(metric_of(validate_patch(p, "")), "MISSING_PATCH_VERSION");
  p = patch();
  p.snapshot_mac.reset();
  p.patch_mac.reset();
  EXPECT_EQ(metric_of(validate_patch(p, "")), "MISSING_PATCH_SNAPSHOT_MAC");
  p = patch();
  p.key_id->id.reset();
  EXPECT_EQ(metric_of(validate_patch(p, "")), "MISSING_PATCH_KEY_ID");
  p = patch();
  p.mutations[0].record->value.reset();
  EXPECT_EQ(metric_of(validate_patch(p, "")), "MISSING_MUTATION_VALUE");

  p = patch();
  p.external_mutations = blob();
  EXPECT_EQ(metric_of(validate_patch(p, "")), "PATCH_WITH_BOTH_INLINE_AND_EXTERNAL_MUTATIONS");
  p.mutations.clear();
  EXPECT_EQ(metric_of(validate_patch(p, "")), "ok");
  p.external_mutations->direct_path.reset();
  EXPECT_EQ(metric_of(validate_patch(p, "")), "MISSING_EXTERNAL_BLOB_REFERENCE_DIRECT_PATH");
}

TEST(Validation, DebugDataDecodesOrFailsAsADecodeError) {
  auto p = patch();
  p.client_debug_data = std::string("\x0a\x05", 2);  // a length running past the end
  auto bad = validate_patch(p, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error()->class_name(), "DecodeError");
  EXPECT_FALSE(bad.error()->metric());
  p.client_debug_data = std::string();
  auto good = validate_patch(p, "");
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->has_value());
  EXPECT_FALSE(validate_patch(patch(), "")->has_value());
}

TEST(Validation, MutationsAndRecords) {
  auto m = mutation();
  EXPECT_EQ(metric_of(validate_mutation(m, "")), "ok") << "SET is code 0 and present";
  m.operation.reset();
  EXPECT_EQ(metric_of(validate_mutation(m, "")), "MISSING_MUTATION_OPERATION");
  m = mutation();
  m.record.reset();
  EXPECT_EQ(metric_of(validate_mutation(m, "")), "MISSING_MUTATION_RECORD");
  m = mutation();
  m.record->index->blob.reset();
  EXPECT_EQ(metric_of(validate_mutation(m, "")), "MISSING_MUTATION_INDEX");
  m = mutation();
  m.record->key_id.reset();
  auto no_key = validate_mutation(m, "");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(metric_of(no_key), "MISSING_MUTATION_KEY_ID");
  EXPECT_EQ(no_key.error()->message(), "missing mutation key id");
}

TEST(Validation, SnapshotsTestTheirRecordsBeforeTheMac) {
  auto s = snapshot();
  EXPECT_EQ(metric_of(validate_snapshot(s, "")), "ok") << "version 0 passes";
  s.records[0].value.reset();
  s.mac.reset();
  EXPECT_EQ(metric_of(validate_snapshot(s, "")), "MISSING_MUTATION_VALUE");
  s = snapshot();
  s.key_id.reset();
  auto no_key = validate_snapshot(s, "");
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error()->metric(), std::optional<std::string>("MISSING_SNAPSHOT_KEY_ID"));
  EXPECT_EQ(no_key.error()->display(), "SyncdFatalError: missing mutation key id");
  EXPECT_EQ(no_key.error()->debug(),
            "ValidationError { class: \"SyncdFatalError\", metric: Some(\"MISSING_SNAPSHOT_KEY_ID\"), message: "
            "\"missing mutation key id\" }");
  s = snapshot();
  s.version.reset();
  EXPECT_EQ(metric_of(validate_snapshot(s, "")), "MISSING_SNAPSHOT_VERSION");
}

TEST(Validation, ExternalBlobReferences) {
  auto b = blob();
  b.direct_path = "";
  EXPECT_EQ(metric_of(validate_external_blob_reference(b, "")), "ok");
  b.media_key.reset();
  EXPECT_EQ(metric_of(validate_external_blob_reference(b, "")), "MISSING_EXTERNAL_BLOB_REFERENCE_MEDIA_KEY");
  b = blob();
  b.file_sha256.reset();
  auto sha = validate_external_blob_reference(b, "");
  ASSERT_FALSE(sha);
  EXPECT_EQ(metric_of(sha), "MISSING_EXTERNAL_BLOB_REFERENCE_FILE_SHA256");
  EXPECT_EQ(sha.error()->message(), "missing external blob reference file SHA256");
  b = blob();
  b.file_enc_sha256.reset();
  auto enc = validate_external_blob_reference(b, "");
  ASSERT_FALSE(enc);
  EXPECT_EQ(metric_of(enc), "MISSING_EXTERNAL_BLOB_REFERENCE_FILE_ENC_SHA256");
  EXPECT_EQ(enc.error()->message(), "missing external blob reference file enc SHA256");
}

TEST(Validation, MessagesAreTheMetricInLowerCase) {
  EXPECT_EQ(ValidationError::fatal("DUPLICATE_PATCH_VERSION_IN_COLLECTION").message(),
            "duplicate patch version in collection");
  EXPECT_EQ(ValidationError::fatal("PATCH_WITH_BOTH_INLINE_AND_EXTERNAL_MUTATIONS").message(),
            "patch with both inline and external mutations");
  EXPECT_EQ(utf16_length("a\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(utf16_length("\xC3\xA9"), 1u);
}

}  // namespace
}  // namespace zadazi::appstate
