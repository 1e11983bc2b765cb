// Hot paths of the core records: Signal address building, the cache's fast paths, the participant hash,
// group routing look-ups and the group-call mixer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zadazi/group_routing/routing_info.h"
#include "zadazi/keys/protocol_address.h"
#include "zadazi/send/participant_hash.h"
#include "zadazi/store/signal_cache.h"
#include "zadazi/voip/group_audio_mixer.h"

namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

std::vector<Jid> devices(int n) {
  std::vector<Jid> out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back(std::to_string(100000000000LL + i * 7919LL), i % 2 ? JidServer::Lid : JidServer::Pn, 0,
                     static_cast<std::uint16_t>(i % 5));
  }
  return out;
}

void BM_AssignJid(benchmark::State& state) {
  const auto list = devices(64);
  zadazi::keys::ProtocolAddress address(0);
  std::size_t i = 0;
  for (auto _ : state) {
    address.assign_jid(list[i++ % list.size()]);
    benchmark::DoNotOptimize(address.full_text().data());
  }
}
BENCHMARK(BM_AssignJid);

void BM_ParticipantHash(benchmark::State& state) {
  const auto list = devices(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zadazi::send::participant_hash(list));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParticipantHash)->Arg(8)->Arg(64)->Arg(512);

void BM_CacheHasSession(benchmark::State& state) {
  zadazi::store::SignalCache cache(2000);
  std::vector<zadazi::keys::ProtocolAddress> addresses;
  for (const auto& jid : devices(1000)) {
    zadazi::keys::ProtocolAddress a(0);
    a.assign_jid(jid);
    addresses.push_back(a);
    (void)cache.try_store_session(a, zadazi::store::SessionRecord{});
  }
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.has_session(addresses[i++ % addresses.size()]));
}
BENCHMARK(BM_CacheHasSession);

void BM_CacheCheckoutCommit(benchmark::State& state) {
  zadazi::store::SignalCache cache(2000);
  zadazi::keys::ProtocolAddress a("111:1@lid", 0);
  (void)cache.try_store_session(a, zadazi::store::SessionRecord{});
  for (auto _ : state) {
    auto out = cache.checkout_session(a);
    auto& r = std::get<zadazi::store::CheckoutRecord>(out);
    benchmark::DoNotOptimize(cache.commit_checkout(a, std::move(r.record), r.token, r.generation, true, 0, 0));
  }
}
BENCHMARK(BM_CacheCheckoutCommit);

void BM_RoutingToLid(benchmark::State& state) {
  zadazi::group_routing::GroupRoutingInfo info;
  info.addressing_mode = zadazi::group_routing::AddressingMode::Lid;
  std::vector<zadazi::group_routing::LidPnPair> pairs;
  const auto pns = devices(1024);
  for (std::size_t i = 0; i < pns.size(); ++i) {
    pairs.push_back(
        {zadazi::base::SmallString(std::to_string(900000000 + i * 31)), Jid(pns[i].user.view(), JidServer::Pn)});
  }
  info.replace_lid_pn_map(std::move(pairs));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(info.to_lid_jid(Jid(pns[i++ % pns.size()].user.view(), JidServer::Pn)));
  }
}
BENCHMARK(BM_RoutingToLid);

void BM_MixFrame(benchmark::State& state) {
  zadazi::voip::GroupAudioMixer mixer;
  const std::vector<std::int16_t> packet(160, 1000);
  std::vector<std::string> names;
  for (int s = 0; s < state.range(0); ++s) names.push_back(std::to_string(s));
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& name : names) {
      for (int k = 0; k < 12; ++k) mixer.push(name, packet);
    }
    state.ResumeTiming();
    for (int f = 0; f < 12; ++f) benchmark::DoNotOptimize(mixer.mix_frame());
  }
  state.SetItemsProcessed(state.iterations() * 12);
}
BENCHMARK(BM_MixFrame)->Arg(1)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
