// Verification and decryption of one record, and the key-id helpers.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"

namespace zadazi::appstate {
namespace {

using testing::Collection;
using Kind = AppStateError::Kind;

TEST(MutationKeys, SameKeyDataSameKeys) {
  const auto a = derive_mutation_keys(testing::key_data(1));
  const auto b = derive_mutation_keys(testing::key_data(1));
  EXPECT_EQ(a.index_key, b.index_key);
  EXPECT_EQ(a.patch_mac_key, b.patch_mac_key);
  EXPECT_FALSE(a.index_key == a.value_encryption_key);
}

TEST(MutationRecord, EncodeThenDecodeRoundTrips) {
  Collection c;
  const std::string index = R"(["pin_v1","123@s.whatsapp.net"])";
  message_schema::SyncActionValue value;
  value.timestamp = 42;
  value.pin_action.emplace().pinned = true;
  std::array<std::uint8_t, 16> iv{};
  iv.fill(3);
  const auto encoded =
      encode_mutation(SyncdOperation::REMOVE, bytes_of(index), value, c.keys, bytes_of(c.key_id), iv, 7);
  EXPECT_EQ(encoded.mutation.operation, static_cast<std::int32_t>(SyncdOperation::REMOVE));
  auto decoded =
      decode_mutation_record(SyncdOperation::REMOVE, *encoded.mutation.record, c.keys, bytes_of(c.key_id), true);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->mutation.operation, SyncdOperation::REMOVE);
  EXPECT_EQ(decoded->mutation.index, (std::vector<std::string>{"pin_v1", "123@s.whatsapp.net"}));
  ASSERT_TRUE(decoded->mutation.value);
  EXPECT_EQ(decoded->mutation.value->timestamp, 42);
  EXPECT_EQ(decoded->mutation.value->pin_action->pinned, true);
  EXPECT_EQ(decoded->value_mac, encoded.value_mac);
  EXPECT_EQ(decoded->index_mac, *encoded.mutation.record->index->blob);
}

struct DecodeCase {
  const char* name;
  std::function<void(message_schema::SyncdRecord&)> change;
  SyncdOperation operation;
  bool validate;
  std::optional<Kind> error;  // none: decodes
};

TEST(MutationRecord, RefusalsTable) {
  const auto blob_of = [](message_schema::SyncdRecord& r) -> std::string& { return *r.value->blob; };
  const DecodeCase cases[] = {
      {"untouched", [](auto&) {}, SyncdOperation::SET, true, std::nullopt},
      {"no value blob", [](auto& r) { r.value->blob.reset(); }, SyncdOperation::SET, false, Kind::MissingValueBlob},
      {"no value", [](auto& r) { r.value.reset(); }, SyncdOperation::SET, true, Kind::MissingValueBlob},
      {"47 bytes", [&](auto& r) { blob_of(r).resize(47); }, SyncdOperation::SET, false, Kind::ValueBlobTooShort},
      {"48 bytes", [&](auto& r) { blob_of(r).resize(48); }, SyncdOperation::SET, false, Kind::DecryptionFailed},
      {"last byte flipped", [&](auto& r) { blob_of(r).back() ^= 1; }, SyncdOperation::SET, true,
       Kind::MismatchingContentMAC},
      {"last byte flipped, unchecked", [&](auto& r) { blob_of(r).back() ^= 1; }, SyncdOperation::SET, false,
       std::nullopt},
      {"ciphertext flipped", [&](auto& r) { blob_of(r)[20] ^= 1; }, SyncdOperation::SET, true,
       Kind::MismatchingContentMAC},
      {"decoded as REMOVE", [](auto&) {}, SyncdOperation::REMOVE, true, Kind::MismatchingContentMAC},
      {"index MAC of 31 bytes", [](auto& r) { r.index->blob->resize(31); }, SyncdOperation::SET, true,
       Kind::MismatchingIndexMAC},
      {"index MAC of 31 bytes, unchecked", [](auto& r) { r.index->blob->resize(31); }, SyncdOperation::SET, false,
       std::nullopt},
      {"index MAC changed", [](auto& r) { (*r.index->blob)[0] ^= 1; }, SyncdOperation::SET, true,
       Kind::MismatchingIndexMAC},
      {"no index", [](auto& r) { r.index.reset(); }, SyncdOperation::SET, true, Kind::MissingIndexMAC},
      {"no index, unchecked", [](auto& r) { r.index.reset(); }, SyncdOperation::SET, false, Kind::MissingIndexMAC},
  };
  for (const auto& tc : cases) {
    Collection c;
    auto record = *c.mutation(SyncdOperation::SET, R"(["archive","1@s.whatsapp.net"])").record;
    tc.change(record);
    const auto got = decode_mutation_record(tc.operation, record, c.keys, bytes_of(c.key_id), tc.validate);
    if (tc.error) {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().kind(), *tc.error) << tc.name << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().message();
      if (std::string_view(tc.name) == "index MAC of 31 bytes, unchecked") {
        EXPECT_EQ(got->index_mac.size(), 31u);
      }
    }
  }
}

TEST(MutationRecord, IndexThatIsNoArrayOfStringsGivesAnEmptyList) {
  EXPECT_EQ(parse_index(R"(["archive","x"])"), (std::vector<std::string>{"archive", "x"}));
  EXPECT_TRUE(parse_index("not json").empty());
  EXPECT_TRUE(parse_index(R"(["archive",3])").empty());
  EXPECT_TRUE(parse_index(R"({"a":"b"})").empty());
  EXPECT_TRUE(parse_index("").empty());

  Collection c;
  auto record = *c.mutation(SyncdOperation::SET, "{broken").record;
  const auto got = decode_mutation_record(SyncdOperation::SET, record, c.keys, bytes_of(c.key_id), true);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->mutation.index.empty());
}

TEST(KeyIds, CollectedOnceInFirstSeenOrder) {
  const auto with_id = [](const std::string& id) {
    message_schema::SyncdRecord r;
    r.key_id.emplace().id = id;
    return r;
  };
  message_schema::SyncdSnapshot snapshot;
  snapshot.key_id.emplace().id = "A";
  snapshot.records = {with_id("A"), with_id("B"), message_schema::SyncdRecord{}};
  std::vector<message_schema::SyncdPatch> patches(2);
  patches[0].key_id.emplace().id = "B";
  patches[1].key_id.emplace().id = "C";
  patches[1].mutations.emplace_back().record = with_id("A");
  EXPECT_EQ(collect_key_ids(&snapshot, patches), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(collect_key_ids(nullptr, patches), (std::vector<std::string>{"B", "C", "A"}));

  MutationKeyMap map;
  map.emplace("A", std::make_shared<const MutationKeys>(derive_mutation_keys(testing::key_data(1))));
  EXPECT_TRUE(lookup_mutation_keys(map, "A"));
  EXPECT_EQ(lookup_mutation_keys(map, "a").error().kind(), Kind::KeyNotFound);
}

}  // namespace
}  // namespace zadazi::appstate
