// Known-answer rows of the key derivation, the MACs, the LT-hash and a value blob, and their check against
// an independent computation (Python's hashlib, hmac and cryptography).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "message_schema/sync_action.schema.h"
#include "zadazi/appstate/hash.h"
#include "zadazi/appstate/keys.h"
#include "zadazi/appstate/lthash.h"

namespace zadazi::appstate {
namespace {

using Row = std::pair<std::string, std::string>;

std::string hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t b) { return std::vector<std::uint8_t>(n, b); }
std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// The rows the Python script computes, in its order, from the same inputs.
std::vector<Row> compute_rows() {
  std::vector<Row> rows;
  const auto k1 = counting(0, 32);
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> key_inputs = {
      {"keys_counting", k1}, {"keys_empty", {}}, {"keys_long", filled(77, 0xaa)}};
  for (const auto& [name, data] : key_inputs) {
    const auto keys = derive_mutation_keys(data);
    const crypto::Secret<32>* parts[] = {&keys.index_key, &keys.value_encryption_key, &keys.value_mac_key,
                                         &keys.snapshot_mac_key, &keys.patch_mac_key};
    for (int i = 0; i < 5; ++i) rows.emplace_back(name + "_" + std::to_string(i), hex(parts[i]->view()));
  }
  const auto keys = derive_mutation_keys(k1);
  const std::string index = R"(["archive","123@s.whatsapp.net"])";
  rows.emplace_back("index_mac", hex(compute_index_mac(keys.index_key, bytes_of(index))));
  const auto iv_ct = counting(0, 48);
  for (auto op : {SyncdOperation::SET, SyncdOperation::REMOVE}) {
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> ids = {
        {"short", {0, 1}}, {"k254", filled(254, 7)}, {"k255", filled(255, 7)}};
    for (const auto& [name, id] : ids) {
      rows.emplace_back("value_mac_" + std::to_string(static_cast<int>(op)) + "_" + name,
                        hex(compute_value_mac(op, iv_ct, id, keys.value_mac_key)));
    }
  }
  const auto mac_a = filled(32, 0x11);
  const auto mac_b = filled(32, 0x22);
  rows.emplace_back("term_a", hex(lthash_term(mac_a)));
  HashState state;
  lthash_apply(state.hash, mac_a, LtHashDirection::Add);
  lthash_apply(state.hash, mac_b, LtHashDirection::Add);
  rows.emplace_back("hash_ab", hex(state.hash));
  auto minus_a = state.hash;
  lthash_apply(minus_a, mac_a, LtHashDirection::Subtract);
  rows.emplace_back("hash_ab_minus_a", hex(minus_a));
  for (std::uint64_t v : {7ULL, 4294967295ULL, 4294967296ULL}) {
    state.version = v;
    rows.emplace_back("snapshot_mac_" + std::to_string(v),
                      hex(generate_snapshot_mac(state, "regular_high", keys.snapshot_mac_key)));
  }
  message_schema::SyncdPatch patch;
  for (const auto& mac : {mac_a, mac_b}) {
    auto& m = patch.mutations.emplace_back();
    m.record.emplace().value.emplace().blob = std::string(16, 'x') + std::string(mac.begin(), mac.end());
  }
  patch.mutations.emplace_back();  // no record: contributes nothing
  patch.snapshot_mac = std::string(32, '\x33');
  rows.emplace_back("patch_mac", hex(generate_patch_mac(patch, "regular", keys.patch_mac_key, 3)));
  patch.snapshot_mac.reset();
  rows.emplace_back("patch_mac_no_snapshot", hex(generate_patch_mac(patch, "regular", keys.patch_mac_key, 3)));
  const auto iv = counting(100, 16);
  const auto encoded =
      encode_mutation(SyncdOperation::SET, bytes_of(index), message_schema::SyncActionValue{}, keys,
                      std::vector<std::uint8_t>{0, 1}, std::span<const std::uint8_t, 16>(iv.data(), 16), 2);
  rows.emplace_back("value_blob", hex(bytes_of(*encoded.mutation.record->value->blob)));
  return rows;
}

// Computed once with tests/appstate_vectors.py.
const std::vector<Row> kExpected = {
    {"keys_counting_0", "61387bcf643616a68bd611a45516b3980418323087d78bf08c615645549434b4"},
    {"keys_counting_1", "900ba2843ba5fb0cee55cf2a4de9503dce68187d3f6b95b420b008bde66f5a20"},
    {"keys_counting_2", "d0879f6b61f0bcba79faad3f47a8a768fd7fc04a6cc8b3ecefedfa087413226f"},
    {"keys_counting_3", "69b2e91be6587307c43c29b027a71fdd55be25f07ca726714115430d23093071"},
    {"keys_counting_4", "693845bdd996652aca9ca0b96d0f081abf29943303c5eb19bdb84f38b24c32ab"},
    {"keys_empty_0", "cec345db4423849442a7fdea07e71dd2d37f5a646ae6341aa484fbe4aaed1cf6"},
    {"keys_empty_1", "c743de502a5555fff14a864470fadb7d39fa7f09e7997cf0aa4fcb029992da7f"},
    {"keys_empty_2", "2ef4b91b17780eac8661518caee2188f26fe838c585406416d3e7f56cd02f929"},
    {"keys_empty_3", "75871fbba9e87ecc6428e9556881b2a96efe80f6b56af380d77ec7a56f1f668f"},
    {"keys_empty_4", "4a1eafae41680fe76ee13b67afd87ba6a435e3be51dc016473f881c288dd1422"},
    {"keys_long_0", "592bb980b595462e7bb95e9d762739d0a1805413aef08162e524e6373603e792"},
    {"keys_long_1", "17f294ea76dc6fbb1b7fd196313a96a4c50bb273ca398925b1ec9d0c68b40226"},
    {"keys_long_2", "fa9beec214d19d2ad34f465c46941aa91e8cc08fde702e2d7181606caff40bd8"},
    {"keys_long_3", "bfdd512c9e73bf15c40a09d58345103ec8dc1adc757fc3ff05d59fe446aa9a4c"},
    {"keys_long_4", "ecaa6de5a726c864f13174e48e3ced6587695ffa02c457d050de5d148604ddcf"},
    {"index_mac", "59de50757bf6727884a1ee676836d806e92cbb6cdf7b56b4b7cd937edef10ea4"},
    {"value_mac_0_short", "3f1c5649b6c08b758e264d2c94aa42d2ccedd7ceffa66e5bc4d1872e8af7e50f"},
    {"value_mac_0_k254", "110d5a852bbf032807e8430366df204b346dca5c373dd98238c03e74fcf06fe7"},
    {"value_mac_0_k255", "325e8d428e06f4189aa4d8caf703b610e57a6ec76d8bbbb780ce5674d6953c88"},
    {"value_mac_1_short", "10d9e1a4978aeded23b396676532caa4e178b310afb6d4cd100dc6067f23bad2"},
    {"value_mac_1_k254", "56f89c0d4e446ade636545971bbcbee77ac7db107d7f82a0082b39aff573ff0b"},
    {"value_mac_1_k255", "ad67f221be835d7b2bb94b62404b272955b5e617a820c25e211dc3ca42f997e8"},
    {"term_a",
     "1cfd76b36fcecdec2fda9a0568651ffe51de9dc7c252a541e09b99997dfd5dde85613956b16689d6a21c2a34d23efbb1615834ee5c9cb569b"
     "97a295cf486ce4b770a3af5f7daf452ead2813bf0ff73857398a3555609bee57252aaae963a60a9ba962c003957e099375e5514de0cb6eb2e"
     "9618a56547f742004939a8a26b4cf4"},
    {"hash_ab",
     "84f1520d919e6cf6a6ec239801ec5ff66265e01b0a85de380383d8c43fd5d9b86d1258fae98a084ca4f6d439bda786591ca1c2a0a0325ae13"
     "d437af1a3a008684f147f917b5a1161041ebdea89854f5a75321847ca9a80b45efd3bdb7d79d9ef160fb9848c0d02de6c3c4384f045436a47"
     "d0962b42810a95461563044a6a2cbc"},
    {"hash_ab_minus_a",
     "68f4dc5922d09f0977128992998640f811874354483239f723e73f2bc2d77cdae8b01fa438247f7502daaa05eb688ba7bb488eb24496a5778"
     "4c85195af193a1cd809459c847f1d0e1a4b3caf9985dcd4029a75f17491c2ceecaa912ce73e79465c788d8453b6224435deee6f12398d7e19"
     "3a7e86dd39135246cc2a5ca8fee0c7"},
    {"snapshot_mac_7", "10c758d2546f524bfd12b1b016e952c07b838785766efab1e9fe8ee8bfbc77ca"},
    {"snapshot_mac_4294967295", "89c08a5d5cdef762b7de83bd524c2b3bc8691aa585d6553d1daa6d4045c8f93c"},
    {"snapshot_mac_4294967296", "8a20ce92c6e20cec0ebc68bf63d1059099a56844ea74c10c94937eb814caa10b"},
    {"patch_mac", "8ea01009585f19ac739cf92e2bc50b0186ac48247fd99c4621958a9852c4376e"},
    {"patch_mac_no_snapshot", "99a4263bfc7db32b9fbc8b27cd1a9268f333e2536bdf3219af4505a09cafc0f1"},
    {"value_blob",
     "6465666768696a6b6c6d6e6f707172739c54f02fa72b902481ea5fa4a7da8c4f67aa9c6947f727a854f397cf002d2ae69a915689c2161eac8"
     "2ed2a4ac3a33fd875137dae4901657cbda23dbb3d473870b2010a5129554e1d36cf3f6d288194df"},
};

TEST(AppStateVectors, RowsMatchTheKnownAnswers) {
  const auto rows = compute_rows();
  ASSERT_EQ(rows.size(), kExpected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].first, kExpected[i].first);
    EXPECT_EQ(rows[i].second, kExpected[i].second) << rows[i].first;
  }
}

TEST(AppStateVectors, RowsMatchAnIndependentComputation) {
  const std::string command = std::string("python3 ") + VELMORA_APPSTATE_VECTORS + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<Row> python;
  char name[128];
  char value[1024];
  while (std::fscanf(pipe, "%127s %1023s", name, value) == 2) python.emplace_back(name, value);
  ASSERT_EQ(pclose(pipe), 0) << "the script failed";
  const auto rows = compute_rows();
  ASSERT_EQ(python.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], python[i]);
}

TEST(AppStateVectors, KeyIdLengthWrapsInTheTrailer) {
  // 254 bytes give the trailer byte 0xFF and 255 bytes give 0x00: the MACs over the two must differ from a
  // computation that used the unwrapped length, which the rows above pin; here the two ids of equal content
  // but different length still give different MACs.
  const auto keys = derive_mutation_keys(counting(0, 32));
  const auto body = counting(0, 48);
  EXPECT_NE(compute_value_mac(SyncdOperation::SET, body, filled(254, 7), keys.value_mac_key),
            compute_value_mac(SyncdOperation::SET, body, filled(255, 7), keys.value_mac_key));
}

TEST(LtHash, LanesWrapWithoutCarryAndTermsCancel) {
  LtHash hash{};
  hash[0] = 0xff;
  hash[1] = 0xff;  // lane 0 = 0xFFFF
  LtHash one{};
  one[0] = 1;
  lthash_combine(hash, one, LtHashDirection::Add);
  EXPECT_EQ(hash[0], 0);
  EXPECT_EQ(hash[1], 0);
  EXPECT_EQ(hash[2], 0);  // lane 1 untouched
  lthash_combine(hash, one, LtHashDirection::Subtract);
  EXPECT_EQ(hash[0], 0xff);
  EXPECT_EQ(hash[1], 0xff);
  EXPECT_EQ(hash[2], 0);

  // Against a lane-by-lane computation over seeded bytes.
  std::uint32_t seed = 12345;
  const auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
  for (int round = 0; round < 50; ++round) {
    LtHash a{};
    LtHash b{};
    for (auto& x : a) x = next();
    for (auto& x : b) x = next();
    for (auto direction : {LtHashDirection::Add, LtHashDirection::Subtract}) {
      LtHash got = a;
      lthash_combine(got, b, direction);
      for (int lane = 0; lane < 64; ++lane) {
        const unsigned la = a[2 * lane] | (a[2 * lane + 1] << 8);
        const unsigned lb = b[2 * lane] | (b[2 * lane + 1] << 8);
        const unsigned want = (direction == LtHashDirection::Add ? la + lb : la - lb) & 0xffff;
        ASSERT_EQ(got[2 * lane] | (got[2 * lane + 1] << 8), want) << "round " << round << " lane " << lane;
      }
      LtHash back = got;
      lthash_combine(back, b, direction == LtHashDirection::Add ? LtHashDirection::Subtract : LtHashDirection::Add);
      EXPECT_EQ(back, a);
    }
  }
}

}  // namespace
}  // namespace zadazi::appstate
