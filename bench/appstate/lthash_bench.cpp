// LT-hash add and remove, snapshot processing and patch application for 10,000 mutations, against a bare
// loop of the same count that computes one HMAC-SHA256 and one 128-byte HKDF-SHA256 per mutation over
// OpenSSL (the two primitives every mutation costs at least). The ratios printed at the end are each of
// ours over that loop.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <zadazi/appstate/hash.h>
#include <zadazi/appstate/keys.h>
#include <zadazi/appstate/lthash.h>
#include <zadazi/appstate/processor.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../common/ratio_reporter.h"
#include "message_schema/sync_action.schema.h"

namespace {

namespace za = zadazi::appstate;
constexpr int kMutations = 10'000;
const std::string kCollection = "regular_high";
const std::string kKeyId("\x00\x01", 2);

struct Data {
  za::MutationKeys keys = za::derive_mutation_keys(std::vector<std::uint8_t>(32, 9));
  za::MutationKeyMap map;
  std::vector<message_schema::SyncdMutation> sets;
  message_schema::SyncdSnapshot snapshot;
  message_schema::SyncdPatch patch;

  Data() {
    map.emplace(kKeyId, std::make_shared<const za::MutationKeys>(keys));
    for (int i = 0; i < kMutations; ++i) {
      message_schema::SyncActionValue value;
      value.timestamp = 1700000000000 + i;
      value.pin_action.emplace().pinned = (i % 2) == 0;
      std::array<std::uint8_t, 16> iv{};
      for (int b = 0; b < 4; ++b) iv[b] = static_cast<std::uint8_t>(i >> (8 * b));
      const std::string index = R"(["pin_v1",")" + std::to_string(1000000 + i) + R"(@s.whatsapp.net"])";
      sets.push_back(
          za::encode_mutation(za::SyncdOperation::SET, za::bytes_of(index), value, keys, za::bytes_of(kKeyId), iv, 1)
              .mutation);
    }
    za::HashState state;
    state.version = 1;
    snapshot.version.emplace().version = 1;
    for (const auto& m : sets) snapshot.records.push_back(*m.record);
    (void)za::fold_snapshot_records(state, snapshot.records);
    const auto mac = za::generate_snapshot_mac(state, kCollection, keys.snapshot_mac_key);
    snapshot.mac = std::string(mac.begin(), mac.end());
    snapshot.key_id.emplace().id = kKeyId;

    za::HashState empty;
    empty.version = 1;
    patch.version.emplace().version = 1;
    patch.mutations = sets;
    (void)za::apply_mutations(empty, patch.mutations, za::stored_value_lookup({}));
    const auto snapshot_mac = za::generate_snapshot_mac(empty, kCollection, keys.snapshot_mac_key);
    patch.snapshot_mac = std::string(snapshot_mac.begin(), snapshot_mac.end());
    patch.key_id.emplace().id = kKeyId;
    const auto patch_mac = za::generate_patch_mac(patch, kCollection, keys.patch_mac_key, 1);
    patch.patch_mac = std::string(patch_mac.begin(), patch_mac.end());
  }
};

const Data& data() {
  static const Data d;
  return d;
}

void BM_LtHash_AddRemove(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    za::LtHash hash{};
    for (const auto& m : d.sets)
      za::lthash_apply(hash, za::trailing_value_mac(za::bytes_of(*m.record->value->blob)), za::LtHashDirection::Add);
    for (const auto& m : d.sets)
      za::lthash_apply(hash, za::trailing_value_mac(za::bytes_of(*m.record->value->blob)),
                       za::LtHashDirection::Subtract);
    if (hash != za::LtHash{}) state.SkipWithError("add then remove did not cancel");
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMutations);
}

void BM_ProcessSnapshot(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    auto done = za::process_snapshot(d.snapshot, d.map, true, kCollection);
    if (!done || done->mutations.size() != kMutations) state.SkipWithError("snapshot refused");
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMutations);
}

void BM_ApplyPatch(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    auto done = za::process_patch(d.patch, za::HashState{}, d.map, {}, true, kCollection, false);
    if (!done || done->mutations.size() != kMutations) state.SkipWithError("patch refused");
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMutations);
}

// The peer: per mutation one HMAC-SHA256 and one 128-byte HKDF-SHA256, straight over OpenSSL.
void BM_Peer_HmacHkdf(benchmark::State& state) {
  const auto& d = data();
  const std::uint8_t salt[32] = {};
  static constexpr char kInfo[] = "WhatsApp Patch Integrity";
  for (auto _ : state) {
    std::uint8_t acc = 0;
    for (const auto& m : d.sets) {
      const auto mac = za::trailing_value_mac(za::bytes_of(*m.record->value->blob));
      unsigned char digest[32];
      unsigned int len = 0;
      HMAC(EVP_sha256(), d.keys.index_key.data(), 32, mac.data(), mac.size(), digest, &len);
      unsigned char out[128];
      std::size_t out_len = sizeof out;
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
      if (!ctx || EVP_PKEY_derive_init(ctx) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) <= 0 ||
          EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, sizeof salt) <= 0 ||
          EVP_PKEY_CTX_set1_hkdf_key(ctx, mac.data(), static_cast<int>(mac.size())) <= 0 ||
          EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(kInfo), sizeof kInfo - 1) <= 0 ||
          EVP_PKEY_derive(ctx, out, &out_len) <= 0) {
        state.SkipWithError("openssl hkdf failed");
      }
      EVP_PKEY_CTX_free(ctx);
      acc = static_cast<std::uint8_t>(acc ^ digest[0] ^ out[0]);
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMutations);
}

BENCHMARK(BM_LtHash_AddRemove)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyPatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_HmacHkdf)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratios::run_with_ratios(argc, argv,
                                       {{"BM_LtHash_AddRemove", "BM_Peer_HmacHkdf"},
                                        {"BM_ProcessSnapshot", "BM_Peer_HmacHkdf"},
                                        {"BM_ApplyPatch", "BM_Peer_HmacHkdf"}});
}
