// Signed key-index list verification against the bare XEdDSA verification of the same signatures, and a
// cached device-list look-up of 10,000 contacts (keys through the LID mapping, addresses built from the
// record) against a plain hash-map look-up of the same addresses.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "../common/ratio_reporter.h"
#include "message_schema/identity_entries.h"
#include "orvalis/devices/device_registry.h"
#include "zadazi/crypto/random.h"
#include "zadazi/libsignal/curve/keys.h"
#include "zadazi/pairing/key_index_list.h"
#include "zadazi/runtime/asio_runtime.h"

namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::libsignal::curve::KeyPair;

std::string str(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

struct SignedLists {
  struct One {
    std::array<std::uint8_t, 32> key;
    std::vector<std::uint8_t> wire;
    std::vector<std::uint8_t> message;
    std::array<std::uint8_t, 64> signature;
  };
  std::vector<One> lists;

  SignedLists() {
    zadazi::crypto::ThreadRandom random;
    for (int i = 0; i < 64; ++i) {
      const KeyPair account = KeyPair::generate();
      message_schema::KeyIndexList details;
      details.field1 = static_cast<std::uint32_t>(i + 1);
      details.field2 = 1700000000;
      details.field3 = 3;
      details.valid_indexes = {1, 2, 3};
      const auto encoded = details.encode_to_vec();
      One one;
      one.key = account.public_key.bytes();
      one.message = zadazi::pairing::key_index_list_signature_message(encoded);
      one.signature = *account.private_key.sign(one.message, random);
      message_schema::SignedKeyIndexList s;
      s.details = str(encoded);
      s.account_signature = str(one.signature);
      one.wire = s.encode_to_vec();
      lists.push_back(std::move(one));
    }
  }
};

const SignedLists& signed_lists() {
  static const SignedLists lists;
  return lists;
}

void BM_AdvVerify_Ours(benchmark::State& state) {
  const auto& lists = signed_lists().lists;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& one = lists[i++ % lists.size()];
    auto verified = zadazi::pairing::verify_key_index_list(one.wire, one.key);
    if (!verified) state.SkipWithError("a list did not verify");
    benchmark::DoNotOptimize(verified);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_AdvVerify_BareXEdDSA(benchmark::State& state) {
  const auto& lists = signed_lists().lists;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& one = lists[i++ % lists.size()];
    const zadazi::libsignal::curve::PublicKey key(one.key);
    bool ok = key.verify_signature(one.message, one.signature);
    if (!ok) state.SkipWithError("a signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

constexpr int kContacts = 10000;

using zadazi::runtime::Task;

std::shared_ptr<zadazi::runtime::AsioRuntime> runtime() {
  static auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 1, .blocking_threads = 1}).value();
  return rt;
}

struct Contacts {
  std::shared_ptr<orvalis::devices::DeviceRegistry> registry;
  std::unordered_map<std::string, std::vector<Jid>> plain;
  std::vector<Jid> users;

  Contacts() {
    auto lid_pn = std::make_shared<zadazi::store::LidPnCache>(*runtime(), zadazi::store::LidPnCacheSettings{});
    registry = std::make_shared<orvalis::devices::DeviceRegistry>(
        nullptr, lid_pn, std::make_shared<orvalis::devices::DeviceTopology>(*runtime()));
    for (int i = 0; i < kContacts; ++i) {
      const std::string pn = std::to_string(15550000000LL + i);
      const std::string lid = std::to_string(900000000000LL + i);
      // Half the contacts are known under their LID, as the registry keeps them once the mapping is learned.
      const bool mapped = i % 2 == 0;
      if (mapped)
        (void)runtime()->block_on([](zadazi::store::LidPnCache& cache, std::string lid, std::string pn) -> Task<void> {
          auto guard = co_await cache.mapping_lock();
          co_await cache.put_mapping(zadazi::store::LidPnEntry::make(lid, pn, 0, zadazi::store::LearningSource::Usync),
                                     std::nullopt, guard);
        }(*lid_pn, lid, pn));
      auto record = std::make_shared<orvalis::store::DeviceListRecord>();
      record->user = orvalis::store::share_text(mapped ? lid : pn);
      record->devices = {{0, std::nullopt, false}, {static_cast<std::uint16_t>(1 + i % 5), 1u, false}};
      (void)runtime()->block_on(registry->put_cache_entry(record));
      const Jid user(pn, JidServer::Pn);
      users.push_back(user);
      plain.emplace(pn, orvalis::devices::device_jids_for_user(user, record->devices));
    }
  }
};

const Contacts& contacts() {
  static const Contacts c;
  return c;
}

// The whole loop runs inside one task on the client's kind of runtime, as the send path awaits it.
void BM_DeviceLookup_Ours(benchmark::State& state) {
  const auto& c = contacts();
  (void)runtime()->block_on([](const Contacts& c, benchmark::State& state) -> Task<void> {
    std::size_t i = 0;
    for (auto _ : state) {
      auto devices = co_await c.registry->cached_devices(c.users[(i += 7919) % c.users.size()]);
      benchmark::DoNotOptimize(devices);
    }
  }(c, state));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_DeviceLookup_PlainMap(benchmark::State& state) {
  const auto& c = contacts();
  std::size_t i = 0;
  for (auto _ : state) {
    const Jid& user = c.users[(i += 7919) % c.users.size()];
    auto it = c.plain.find(std::string(user.user.view()));
    std::optional<std::vector<Jid>> devices;
    if (it != c.plain.end()) devices = it->second;
    benchmark::DoNotOptimize(devices);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_AdvVerify_Ours);
BENCHMARK(BM_AdvVerify_BareXEdDSA);
BENCHMARK(BM_DeviceLookup_Ours);
BENCHMARK(BM_DeviceLookup_PlainMap);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratios::run_with_ratios(
      argc, argv,
      {{"BM_AdvVerify_Ours", "BM_AdvVerify_BareXEdDSA"}, {"BM_DeviceLookup_Ours", "BM_DeviceLookup_PlainMap"}});
}
