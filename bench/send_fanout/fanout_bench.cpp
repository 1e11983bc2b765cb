// The encryption fan-out against the bare engine: a direct message to 1, 6, 16 and 50 devices, and a group
// message to 256 members with 3 devices each (the sender-key distribution copy for all 768 devices and the
// one sender-key message), each against the same number of bare engine encryptions of a plaintext of the
// same size over the same kind of stores. Sessions exist before the timed runs. Prints the ratios.
#include <benchmark/benchmark.h>

#include <string>

#include "../common/ratio_reporter.h"
#include "fanout_fixture.h"
#include "zadazi/libsignal/protocol/operations.h"
#include "zadazi/libsignal/protocol/sender.h"
#include "zadazi/send/dm_fanout.h"
#include "zadazi/send/group_encrypt.h"

namespace {

using namespace zadazi;
using binary::Jid;
using binary::JidServer;
using send::testing::Account;
using send::testing::FakeContext;
using send::testing::Peer;
namespace lp = libsignal::protocol;
namespace lt = libsignal::testing;

const std::string kText(200, 'x');

struct World {
  Account account{Jid("111", JidServer::Pn, 0, 2)};
  std::vector<std::unique_ptr<Peer>> peers;
  FakeContext context;
  runtime::TestRuntime rt;
  std::vector<Jid> devices;

  void add(Jid jid) {
    peers.push_back(std::make_unique<Peer>(jid, 1000 + peers.size()));
    context.peers.push_back(peers.back().get());
    devices.push_back(std::move(jid));
  }
};

// The bare engine: one sending account with sessions to the same number of devices.
struct BareWorld {
  lt::Party self{"111", 2, 5};
  std::vector<std::unique_ptr<lt::Party>> peers;
  explicit BareWorld(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      peers.push_back(std::make_unique<lt::Party>("p" + std::to_string(i), 0, 5000 + i));
      (void)lt::run_sync(lp::process_prekey_bundle(peers.back()->address, self.sessions, self.identities,
                                                   peers.back()->bundle(true), self.rng));
    }
  }
  bool encrypt_all(std::span<const std::uint8_t> plaintext) {
    auto all = [&]() -> lp::Async<bool> {
      for (auto& p : peers)
        if (!co_await lp::message_encrypt(p->address, plaintext, self.sessions, self.identities)) co_return false;
      co_return true;
    };
    return lt::run_sync(all());
  }
};

void BM_DmFanout(benchmark::State& state, std::size_t n) {
  World w;
  for (std::size_t d = 0; d < n; ++d) w.add(Jid("222", JidServer::Pn, 0, static_cast<std::uint16_t>(d)));
  const auto message = send::testing::text_message(kText);
  auto once = [&]() {
    send::DmDevices arranged = send::dm_recipient_devices(w.devices, w.account.own_pn, std::nullopt);
    send::DmFanoutRequest request{.own_pn = w.account.own_pn,
                                  .to = Jid("222", JidServer::Pn),
                                  .message = message,
                                  .id = "3EB0CC",
                                  .devices = arranged};
    auto out = w.rt.run(send::encrypt_dm_fanout(w.rt, w.context, w.account.stores, request));
    return out && out->has_value();
  };
  if (!once()) state.SkipWithError("the first fan-out failed");  // establishes the sessions
  for (auto _ : state)
    if (!once()) state.SkipWithError("a fan-out failed");
}

void BM_DmBare(benchmark::State& state, std::size_t n) {
  BareWorld w(n);
  const std::vector<std::uint8_t> plaintext(kText.size() + 60, 3);  // the message, its context and padding
  for (auto _ : state)
    if (!w.encrypt_all(plaintext)) state.SkipWithError("an encryption failed");
}

constexpr std::size_t kMembers = 256;
constexpr std::uint16_t kDevicesEach = 3;

void BM_GroupFanout(benchmark::State& state) {
  World w;
  group_routing::GroupRoutingInfo routing;
  routing.participants.push_back(w.account.own_pn.to_non_ad());
  for (std::size_t m = 0; m < kMembers; ++m) {
    const std::string user = std::to_string(700000 + m);
    routing.participants.push_back(Jid(user, JidServer::Pn));
    for (std::uint16_t d = 0; d < kDevicesEach; ++d) {
      w.add(Jid(user, JidServer::Pn, 0, d));
      w.context.user_devices[user].push_back(w.devices.back());
    }
  }
  const Jid group("120363", JidServer::Group);
  const auto message = send::testing::text_message(kText);
  auto once = [&]() {
    send::GroupEncryptRequest r{.routing = routing,
                                .own_pn = w.account.own_pn,
                                .chat = group,
                                .message = message,
                                .id = "3EB0DD",
                                .resolve_from_participants = true};
    auto out = w.rt.run(send::encrypt_group_message(w.rt, w.context, w.account.stores, std::move(r)));
    return out && out->has_value();
  };
  if (!once()) state.SkipWithError("the first group send failed");
  for (auto _ : state)
    if (!once()) state.SkipWithError("a group send failed");
}

void BM_GroupBare(benchmark::State& state) {
  BareWorld w(kMembers * kDevicesEach);
  const std::vector<std::uint8_t> distribution(120, 3);  // the distribution message's plaintext
  const std::vector<std::uint8_t> plaintext(kText.size() + 60, 3);
  lt::SeededRandom rng(9);
  libsignal::engine::SenderKeyRecord record;
  record.insert_front(*libsignal::engine::generate_sender_key_state(1, rng));
  for (auto _ : state) {
    if (!w.encrypt_all(distribution)) state.SkipWithError("an encryption failed");
    if (!libsignal::engine::group_encrypt(record, plaintext, rng)) state.SkipWithError("the group encryption failed");
    if (record.states[0].iteration > 0xFFFFFF00u) record.states[0].iteration = 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<bench_ratios::Pair> pairs;
  static std::vector<std::string> names;
  names.reserve(16);
  for (const std::size_t n : {1u, 6u, 16u, 50u}) {
    names.push_back("BM_DmFanout_" + std::to_string(n));
    benchmark::RegisterBenchmark(names.back().c_str(), [n](benchmark::State& s) { BM_DmFanout(s, n); });
    const char* ours = names.back().c_str();
    names.push_back("BM_DmBare_" + std::to_string(n));
    benchmark::RegisterBenchmark(names.back().c_str(), [n](benchmark::State& s) { BM_DmBare(s, n); });
    pairs.push_back({ours, names.back().c_str()});
  }
  benchmark::RegisterBenchmark("BM_GroupFanout_256x3", BM_GroupFanout)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_GroupBare_256x3", BM_GroupBare)->Unit(benchmark::kMillisecond);
  pairs.push_back({"BM_GroupFanout_256x3", "BM_GroupBare_256x3"});
  return bench_ratios::run_with_ratios(argc, argv, std::move(pairs));
}
